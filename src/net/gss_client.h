// GssClient: the client side of the two-token Kerberos (GSSAPI) exchange of a session
// registration: start() returns the first token, complete() takes the server's answer and
// returns only when the context is established with mutual authentication and nothing more
// to send. UnixGssClient implements it with MIT Kerberos. One thread per client; no lock.
// Tokens are never logged. Throws GssClientException (and GSSAPIException from
// importGssServiceName), status 22.
#pragma once

#include <gssapi/gssapi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/exception.h"

namespace lyr {

LYR_DEFINE_EXCEPTION(GssClientException, Exception);
LYR_DEFINE_EXCEPTION(GSSAPIException, Exception);

class GssClient {
 public:
  virtual ~GssClient() = default;
  virtual std::vector<uint8_t> start() = 0;
  virtual void complete(const std::vector<uint8_t>& serverToken) = 0;
};

// Owners of GSSAPI objects: each releases its object exactly once (minor status ignored).
class GssName {
 public:
  GssName() = default;
  explicit GssName(gss_name_t name) : name_(name) {}
  GssName(GssName&& other) noexcept : name_(std::exchange(other.name_, GSS_C_NO_NAME)) {}
  GssName& operator=(GssName&& other) noexcept;
  ~GssName();
  gss_name_t get() const { return name_; }
  gss_name_t* out() { return &name_; }

 private:
  gss_name_t name_ = GSS_C_NO_NAME;
};

class GssContext {
 public:
  GssContext() = default;
  GssContext(GssContext&& other) noexcept
      : context_(std::exchange(other.context_, GSS_C_NO_CONTEXT)) {}
  GssContext& operator=(GssContext&& other) noexcept;
  ~GssContext();
  gss_ctx_id_t* out() { return &context_; }
  bool empty() const { return context_ == GSS_C_NO_CONTEXT; }

 private:
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
};

class GssBuffer {
 public:
  GssBuffer() = default;
  GssBuffer(const GssBuffer&) = delete;
  GssBuffer& operator=(const GssBuffer&) = delete;
  ~GssBuffer();
  gss_buffer_t get() { return &buffer_; }
  std::string text() const {
    return std::string(static_cast<const char*>(buffer_.value), buffer_.length);
  }

 private:
  gss_buffer_desc buffer_ = GSS_C_EMPTY_BUFFER;
};

class UnixGssClient : public GssClient {
 public:
  // Without a service host, start() uses the configured master-netbios-name.
  explicit UnixGssClient(std::optional<std::string> serviceHost = std::nullopt)
      : serviceHost_(std::move(serviceHost)) {}
  // Releases the target name, then the context.
  ~UnixGssClient() override;

  std::vector<uint8_t> start() override;
  void complete(const std::vector<uint8_t>& serverToken) override;
  bool hasContext() const { return context_ && !context_->empty(); }

 private:
  std::optional<std::string> serviceHost_;
  std::unique_ptr<GssContext> context_;
  std::unique_ptr<GssName> target_;
};

std::unique_ptr<GssClient> createGssClient();

// "lyr@" + host imported as a host-based service name.
GssName importGssServiceName(const std::string& host);
// Every message of the major status, each followed by ": ", then the minor status's message.
// Stops at the first failure of the library's status call.
std::string gssStatusText(uint32_t major, uint32_t minor);

}  // namespace lyr
