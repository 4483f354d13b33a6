/*
 * Hands the command-line arguments to cli::main, with the app's run as callback.
 */
#include "app/app.hpp"
#include "app/cli.hpp"

int main(int argc, char** argv) {
  return vantora::app::cli::main(argc, argv, [] { vantora::app::run(); });
}
