// fake-telegram-server TOKEN BOT_ID USERNAME: the Bot API stand-in as a
// program of its own, for tests outside the C++ suites. Prints
// {"api_base": ...} on one line once it serves, and runs until its standard
// input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "fakes/fake_telegram_server.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: fake-telegram-server TOKEN BOT_ID USERNAME\n";
    return 2;
  }
  orvi::testing::FakeTelegramServer server({argv[1], std::stoll(argv[2]), argv[3]});
  std::cout << nlohmann::json{{"api_base", server.Url()}}.dump() << std::endl;
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
  return 0;
}
