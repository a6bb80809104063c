#pragma once
// Whole-file reads and writes of the files the tests put in their
// qm_test::TempFolder.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_folder.h"

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}
