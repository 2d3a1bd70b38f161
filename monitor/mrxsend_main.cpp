// mrxsend <format> [value]: sends one monitor message.
#include <cstdio>

#include "monitor/single.h"

int main(int argc, char** argv) {
  return qlx::mrx::run_mrxsend(std::vector<std::string>(argv, argv + argc), stdout);
}
