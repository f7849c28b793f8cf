/*
 * Entry point: passes the arguments to the UI start-up and returns its exit code.
 */
#include "ui/app_start.h"

int main(int argc, char** argv) { return lumora::ui::start_application(argc, argv); }
