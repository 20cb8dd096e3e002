#include "shell/app.hpp"

int main(int argc, char** argv) { varnel::run_app(argc, argv); }
