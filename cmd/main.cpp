/*
 * Hands the arguments to the application and returns its exit status.
 */
#include "internal/app/app.hpp"

int main(int argc, char** argv) { return teambridge::app::Main(argc, argv); }
