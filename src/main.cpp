#include "shell/app.hpp"
#include "updater/install.hpp"

int main(int argc, char** argv) {
  varnel::take_install_outcome_from_environment();
  varnel::run_app(argc, argv);
}
