#pragma once
// parts config: marks the devices of the device-configuration XML that have active errors
// in the parts store, stamps the XML with the version of parts and adds the status device
// when the overall server status is error.
#include <string>
#include <string_view>

#include "parts/parts_cmd.h"

namespace qlx::parts {

inline constexpr size_t kPhypathTableMax = 4000;
inline constexpr size_t kConfigLineMax = 8191;

// The whole filter over the XML text, the store's records (whole records) and the server
// status: the output text.
std::string filter_config(std::string_view xml, std::string_view records,
                          const ServerStatus& status);

}  // namespace qlx::parts
