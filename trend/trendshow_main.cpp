// trendshow -olaunch -d<device> -l<location>: one device's statistics as CSV.
#include <cstdio>

#include "modules/frame.h"
#include "trend/trendshow.h"

int main(int argc, char** argv) {
  qlx::ModuleFrame f(argc, argv);
  return qlx::trend::trendshow_main(f, stdout);
}
