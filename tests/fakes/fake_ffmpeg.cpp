// An ffmpeg for the tests: "-i IN ... OUT" writes "FAKEWAV16K:" followed by
// the content of IN into OUT. Told how to behave through the environment:
//   ORVI_FAKE_FFMPEG_RECORD  file to append {"argv":[...]} to, one line per run
//   ORVI_FAKE_FFMPEG_FAIL=1  writes part of OUT, complains and exits 1
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  std::string input;
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
    if (std::string(argv[i]) == "-i" && i + 1 < argc) input = argv[i + 1];
  }
  if (const char* record = std::getenv("ORVI_FAKE_FFMPEG_RECORD"); record != nullptr) {
    std::ofstream(record, std::ios::app) << nlohmann::ordered_json{{"argv", args}}.dump() << "\n";
  }
  if (argc < 2 || input.empty()) {
    std::cerr << "fake ffmpeg: no input\n";
    return 1;
  }
  const std::string output = argv[argc - 1];
  const char* fail = std::getenv("ORVI_FAKE_FFMPEG_FAIL");
  if (fail != nullptr && std::string(fail) == "1") {
    std::ofstream(output, std::ios::binary) << "partial";
    std::cerr << "fake ffmpeg: conversion failed\n";
    return 1;
  }
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::cerr << "fake ffmpeg: cannot read " << input << "\n";
    return 1;
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(output, std::ios::binary) << "FAKEWAV16K:" << content;
  return 0;
}
