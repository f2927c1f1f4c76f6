// fake-ilink-server: the WeChat iLink stand-in as a program of its own, for
// tests outside the C++ suites. Prints {"api_base": ...} on one line once it
// serves, and runs until its standard input ends; its control routes are
// under /__fake/ (fake_ilink_server.h).
#include <cstdio>
#include <iostream>

#include "fakes/fake_ilink_server.h"

int main() {
  orvi::testing::FakeILinkServer server;
  std::cout << nlohmann::json{{"api_base", server.Url()}}.dump() << std::endl;
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
  return 0;
}
