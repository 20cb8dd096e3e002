#include <signal.h>

#include "platform/services.hpp"
#include "shell/app.hpp"
#include "updater/install.hpp"

int main(int argc, char** argv) {
  // Past the file-size limit (`ulimit -f`), a write fails with EFBIG instead of ending the
  // program: desktop.log then stops growing and everything else goes on. Set before any thread
  // exists; every child is started with the default disposition again.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);

  // The program's own path, for starting it again after an install and for the start-at-login
  // entry, taken before anything can replace its file.
  (void)varnel::platform::current_executable_path();
  varnel::take_install_outcome_from_environment();
  varnel::run_app(argc, argv);
}
