// mrx_resource [test]: makes one resource report and sends it to the remote monitor.
#include "monitor/resource.h"

int main(int argc, char** argv) {
  return qlx::mrx::run_mrx_resource(std::vector<std::string>(argv, argv + argc));
}
