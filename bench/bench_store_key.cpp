// Stores an API key the way the desktop does (in the configuration folder under $HOME), so
// that the start-up benchmark can open the main window without the login page.
#include <iostream>

#include "config/api_key_store.h"
#include "config/settings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_store_key KEY" << std::endl;
    return 2;
  }
  korvex::settings::initialize();
  korvex::save_api_key(argv[1]);
  return 0;
}
