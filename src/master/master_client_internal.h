// Helpers shared by the operation families of MasterClient: the request round trip, the
// wrapping of failures with the operation's text, status handling and the limits checked
// before a request is written. Stateless; any thread. Included by master_client*.cpp only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "config/configuration.h"
#include "core/exception.h"
#include "master/master_client.h"
#include "protocol/reply_variant.h"
#include "protocol/request_context.h"

namespace lyr::master_client_detail {

inline std::string failureText(const char* operation) {
  return std::string("MasterClient::") + operation + " failed";
}

// Runs `body`; an Exception leaving it becomes MasterClientException "MasterClient::<op>
// failed" with the exception as cause. LyrError and LyrDetailedError pass unchanged.
template <class Body>
auto wrapFailures(const char* operation, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Exception& e) {
    throw MasterClientException(failureText(operation), e);
  }
}

// A status form where the operation needed data. Status 0 there would read as success with no
// data to whoever maps statuses to errno, so it is raised as an I/O error.
[[noreturn]] inline void throwStatusInsteadOfData(LyrStatus status) {
  if (status == LyrStatus::kOk) {
    throw LyrError(LyrStatus::kIoError, "the master answered OK without the data asked for");
  }
  throw LyrError(status);
}

[[noreturn]] inline void throwDetailedStatusInsteadOfData(const DetailedStatus& status) {
  if (status.status == LyrStatus::kOk) {
    throw LyrDetailedError(LyrStatus::kIoError, status.message, status.details);
  }
  throw LyrDetailedError(status.status, status.message, status.details);
}

// The data of a reply that may be a status form instead.
template <class Data>
Data dataOrThrow(StatusOr<Data>&& reply) {
  if (auto* status = std::get_if<MessageIdAndStatus>(&reply)) {
    throwStatusInsteadOfData(status->status);
  }
  return std::get<Data>(std::move(reply));
}

// Status 0 is success; anything else is the master's refusal.
inline void throwUnlessOk(LyrStatus status) {
  if (status != LyrStatus::kOk) {
    throw LyrError(status);
  }
}

inline void checkNameLength(const std::string& name) {
  if (name.size() > kMaxNameLength) {
    throw LyrError(LyrStatus::kNameTooLong);
  }
}

inline uint32_t callerUid() {
  return RequestContext::current().uid;
}
inline uint32_t callerGid() {
  return RequestContext::current().gid;
}

inline uint64_t requestTimeoutUs() {
  return static_cast<uint64_t>(gConfiguration->requestTimeout.count());
}

}  // namespace lyr::master_client_detail

namespace lyr {

template <class Read>
auto MasterClient::roundTrip(NetworkPacket request, uint32_t replyType, Read read) {
  MasterResponse response = connection_->sendAndReceive(request, replyType);
  try {
    return read(response.packet);
  } catch (const Exception&) {
    connection_->closeOnProtocolError(response);
    throw;
  }
}

}  // namespace lyr
