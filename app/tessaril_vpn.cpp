/*
 * Hands the command line to runTessarilVpn and returns its result.
 */
#include "main.h"

int main(int argc, char** argv) {
  return tessaril::app::runTessarilVpn(argc, argv);
}
