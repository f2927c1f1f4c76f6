// fake-slack-server BOT_TOKEN APP_TOKEN: the Slack stand-in as a program of
// its own, for tests outside the C++ suites. Prints {"api_base": ...} on one
// line once it serves, and runs until its standard input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "fakes/fake_slack_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fake-slack-server BOT_TOKEN APP_TOKEN\n";
    return 2;
  }
  orvi::testing::FakeSlackServer server({argv[1], argv[2]});
  std::cout << nlohmann::json{{"api_base", server.ApiBase()}}.dump() << std::endl;
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
  return 0;
}
