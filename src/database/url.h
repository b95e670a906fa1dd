#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// The URLs of the server engines, read into their clients' connection texts.
namespace hitloom::database {

// Seconds to wait for a server before giving up, so that an unreachable one never hangs us.
inline constexpr int kConnectTimeoutSeconds = 5;

// Turns a postgres:// URL into the PostgreSQL client's "key=value ..." connection text: host,
// port, user, dbname and password, those present, in this order. Values holding a white-space
// byte (any that isspace() takes), a quote or a backslash are single-quoted with escapes; others
// are written as they are.
Result<std::string> FormatParamsForPostgres(std::string_view url);

// Reads a MySQL DSN, user[:password]@protocol(address)/dbname?setting=value&..., into SOCI's
// MySQL settings, with a connect timeout unless the DSN sets one.
Result<std::string> MysqlConnectString(std::string_view dsn);

}  // namespace hitloom::database
