# net-snmp, the SNMPv1 client library of the module frame, logscan, trend and agentpoll:
# the interface target qlx_netsnmp.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NETSNMP IMPORTED_TARGET netsnmp)
add_library(qlx_netsnmp INTERFACE)
if(NETSNMP_FOUND)
  target_link_libraries(qlx_netsnmp INTERFACE PkgConfig::NETSNMP)
else()
  # Debian's libsnmp-dev may come without a .pc file: ask net-snmp-config.
  find_program(NET_SNMP_CONFIG net-snmp-config REQUIRED)
  execute_process(COMMAND ${NET_SNMP_CONFIG} --libs OUTPUT_VARIABLE netsnmp_libs
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(netsnmp_libs UNIX_COMMAND "${netsnmp_libs}")
  target_link_libraries(qlx_netsnmp INTERFACE ${netsnmp_libs})
endif()
