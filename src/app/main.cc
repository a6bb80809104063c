/*
 * Hands a GTK shell factory to process_main, which sets the environment first.
 */
#include "app/app.h"

int main(int argc, char** argv) {
  return app::process_main([&] { return shell::make_gtk_shell(argc, argv); });
}
