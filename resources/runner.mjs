// The runner started by Varnel desktop: `node runner.mjs --hub <address> [--pair]`.
//
// It speaks the desktop's output protocol: with VARNEL_STATUS_LINES=1 it reports its state as
// `@@varnel {"state":...,"code":...}` lines; any other line is shown in the connection log.
// This build of the runner only watches whether the hub answers: "connected" while it does,
// "disconnected" while it does not. Pairing is done by the hub's own runner package.

const args = process.argv.slice(2);
const hubIndex = args.indexOf('--hub');
const hub = hubIndex >= 0 ? args[hubIndex + 1] ?? '' : '';
const statusLines = process.env.VARNEL_STATUS_LINES === '1';

function report(state, code = null) {
  if (statusLines) console.log(`@@varnel ${JSON.stringify({ state, code })}`);
  else console.log(`state: ${state}`);
}

let hubUrl;
try {
  hubUrl = new URL(hub);
} catch {
  console.log(`hub address is not a URL: ${JSON.stringify(hub)}`);
  process.exit(1);
}

let last = '';
async function check() {
  let state;
  try {
    const response = await fetch(hubUrl, { method: 'HEAD', signal: AbortSignal.timeout(10_000) });
    state = response.status < 500 ? 'connected' : 'disconnected';
  } catch (error) {
    state = 'disconnected';
    if (last !== state) console.log(`hub not reachable: ${error.cause?.code ?? error.message}`);
  }
  if (state !== last) {
    last = state;
    report(state);
  }
}

console.log(`Varnel runner ${process.env.VARNEL_APP_VERSION ?? ''} for ${hubUrl.href}`);
await check();
setInterval(check, 15_000);
