// The fake Feishu/Lark open platform as a program of its own, for tests in
// another language: prints its base address on one line, then serves until
// its standard input ends. The app id and secret it accepts are those of
// FakeFeishuOptions unless ORVI_FAKE_FEISHU_APP_ID / _APP_SECRET say
// otherwise.
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/fake_feishu_server.h"

int main() {
  orvi::testing::FakeFeishuOptions options;
  if (const char* id = std::getenv("ORVI_FAKE_FEISHU_APP_ID")) options.app_id = id;
  if (const char* secret = std::getenv("ORVI_FAKE_FEISHU_APP_SECRET")) options.app_secret = secret;
  orvi::testing::FakeFeishuServer server(options);
  std::cout << server.Url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
