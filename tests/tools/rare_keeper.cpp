// The agent's keeper as the program runs it (borvek-rare --ajan PROGRAM SCRIPT), as a program of
// its own for its unit test.
#include "Stack.hpp"

int main(int argc, char** argv) {
  return Stack::agentMain(argc, argv);
}
