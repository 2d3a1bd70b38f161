// agentpoll <inifile> [-d]: records the overall server status read from the server agent.
#include "agentpoll/agentpoll.h"

int main(int argc, char** argv) { return qlx::agentpoll::agentpoll_main(argc, argv); }
