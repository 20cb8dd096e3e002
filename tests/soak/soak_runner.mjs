// A misbehaving stand-in for the runner script, copied next to a soak test's fake executable as
// resources/runner.mjs. It reads behaviour.json from its working directory:
//
//   { "starts": [ [ action, ... ], ... ] }
//
// The n-th start (counted by the lines of starts.txt) follows the n-th list, or the last one.
// Actions, in order:
//   { "out": "<hex>" } / { "err": "<hex>" }   write these bytes
//   { "flood": { "lines": n, "big_every": k, "big_size": s, "bad_every": b, "err_every": e } }
//       n lines (see line_bytes), then "tail <n>" without LF on standard output
//   { "close_streams": true }                 close standard output and standard error
//   { "hold_pipes": "<file>" }                start a grandchild that keeps both pipes open
//                                             until <file> exists, writes one line and ends
//   { "spew": true }                          status and plain lines without end
//   { "wait": "<file>" }                      until the file exists
//   { "exit": code } / { "hang": true }       last
import { spawn } from "node:child_process";
import fs from "node:fs";

fs.appendFileSync("starts.txt", `${process.pid}\n`);
const behaviour = JSON.parse(fs.readFileSync("behaviour.json", "utf8"));
const previous = fs.readFileSync("starts.txt", "utf8").split("\n").filter((l) => l).length - 1;
const starts = behaviour.starts ?? [[{ hang: true }]];
const step = starts[Math.min(previous, starts.length - 1)];

const write = (stream, bytes) => new Promise((done) => stream.write(bytes, done));

// Line i of a flood: a big line, a line with ill-formed UTF-8, a status line or a plain line
// (some with a CR before the LF, which the reader trims). Only plain lines go to standard error.
function line_kind(i, f) {
  if (f.big_every && i % f.big_every === Math.floor(f.big_every / 2)) return "big";
  if (f.bad_every && i % f.bad_every === 1) return "bad";
  if (i % 10000 === 3) return "status";
  return "plain";
}

function line_bytes(i, kind, f) {
  switch (kind) {
    case "big":
      return Buffer.from(`big ${i} ${"x".repeat(f.big_size)}\n`);
    case "bad":
      return Buffer.concat([
        Buffer.from(`bad ${i} `),
        Buffer.from([0xff, 0xfe, 0x20, 0xe2, 0x82]),
        Buffer.from(" end\n"),
      ]);
    case "status":
      return Buffer.from(`@@varnel {"state":"s${i}"}\n`);
    default:
      return Buffer.from(i % 3 === 0 ? `line ${i}\r\n` : `line ${i}\n`);
  }
}

async function flood(f) {
  let out = [];
  let err = [];
  let size = 0;
  const flush = async () => {
    if (out.length) await write(process.stdout, Buffer.concat(out));
    if (err.length) await write(process.stderr, Buffer.concat(err));
    out = [];
    err = [];
    size = 0;
  };
  for (let i = 0; i < f.lines; ++i) {
    const kind = line_kind(i, f);
    const bytes = line_bytes(i, kind, f);
    const to_err = f.err_every && i % f.err_every === 2 && kind === "plain";
    (to_err ? err : out).push(bytes);
    size += bytes.length;
    if (size >= 1 << 16) await flush();
  }
  await flush();
  await write(process.stdout, Buffer.from(`tail ${f.lines}`));
}

async function spew() {
  for (let n = 0; ; ++n) {
    const lines = [];
    for (let k = 0; k < 50; ++k) {
      lines.push(`@@varnel {"state":"connected"}\nplain ${n}.${k}\n@@varnel ["pairing","c${n}"]\n`);
    }
    await write(process.stdout, lines.join(""));
    await write(process.stderr, `@@varnel {"state":"replaced"}\nerr ${n}\n`);
  }
}

for (const action of step) {
  if (action.out !== undefined) await write(process.stdout, Buffer.from(action.out, "hex"));
  if (action.err !== undefined) await write(process.stderr, Buffer.from(action.err, "hex"));
  if (action.flood) await flood(action.flood);
  if (action.close_streams) {
    fs.closeSync(1);
    fs.closeSync(2);
  }
  if (action.hold_pipes) {
    const script = `while [ ! -e '${action.hold_pipes}' ]; do sleep 0.02; done; echo grandchild done`;
    const child = spawn("/bin/sh", ["-c", script], {
      stdio: ["ignore", "inherit", "inherit"],
      detached: true,
    });
    child.unref();
  }
  if (action.spew) await spew();
  while (action.wait && !fs.existsSync(action.wait)) await new Promise((r) => setTimeout(r, 5));
  if (action.exit !== undefined) {
    process.exitCode = action.exit;
    process.exit();
  }
}
setInterval(() => {}, 1 << 30);
