#include "platform/services.hpp"
#include "shell/app.hpp"
#include "updater/install.hpp"

int main(int argc, char** argv) {
  // The program's own path, for starting it again after an install and for the start-at-login
  // entry, taken before anything can replace its file.
  (void)varnel::platform::current_executable_path();
  varnel::take_install_outcome_from_environment();
  varnel::run_app(argc, argv);
}
