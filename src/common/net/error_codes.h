// Turns Asio error codes into the codes the socket kit reports (socket_types.h).
// Internal to the socket kit; any thread.
#pragma once

#include <asio/error_code.hpp>

namespace portlyn::net {

// 0 for success and for an orderly end of stream; Windows socket codes where an
// errno or resolver error has a twin; the raw value otherwise.
int MapError(const asio::error_code& ec);

}  // namespace portlyn::net
