// A speech-recognition command for the tests. It "hears" the content of the
// file named by its last argument and prints "听到：<content>". Told how to
// behave through the environment:
//   ORVI_FAKE_ASR_RECORD  file to append {"argv":[...]} to, one line per run
//   ORVI_FAKE_ASR_OUT     printed on standard output instead
//   ORVI_FAKE_ASR_STDERR  printed on standard error
//   ORVI_FAKE_ASR_EXIT    the exit status (default 0)
//   ORVI_FAKE_ASR_SLEEP_MS  waits this long first
//   ORVI_FAKE_ASR_SIZE_ONLY=1  hears only the size: "听到：<bytes> bytes"
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  if (const std::string record = env("ORVI_FAKE_ASR_RECORD"); !record.empty()) {
    std::ofstream(record, std::ios::app) << nlohmann::ordered_json{{"argv", args}}.dump() << "\n";
  }
  if (const std::string sleep = env("ORVI_FAKE_ASR_SLEEP_MS"); !sleep.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep.c_str())));
  }
  if (const std::string err = env("ORVI_FAKE_ASR_STDERR"); !err.empty()) std::cerr << err << "\n";
  if (const char* out = std::getenv("ORVI_FAKE_ASR_OUT"); out != nullptr) {
    std::cout << out;
  } else if (argc > 1 && env("ORVI_FAKE_ASR_SIZE_ONLY") == "1") {
    std::error_code ec;
    std::cout << "听到：" << std::filesystem::file_size(argv[argc - 1], ec) << " bytes\n";
  } else if (argc > 1) {
    std::ifstream in(argv[argc - 1], std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    std::cout << "听到：" << content.str() << "\n";
  }
  std::cout.flush();
  return std::atoi(env("ORVI_FAKE_ASR_EXIT").c_str());
}
