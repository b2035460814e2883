/*
 * Establishes a GSSAPI security context with a server in two calls. start() imports the target
 * name, makes the first gss_init_sec_context call and returns its token; complete() continues with
 * the same context_ and target_ once the server has answered. The small owner classes release
 * library objects on every path, including exceptions. Failures carry the text that
 * gssStatusText() builds from the major and minor codes.
 */
#include "net/gss_client.h"

#include <cstdlib>
#include <cstring>

#include "config/configuration.h"

namespace lyr {

namespace {

// Mutual authentication makes the library wait for the server's proof, which start() relies on
// when it expects GSS_S_CONTINUE_NEEDED.
constexpr OM_uint32 kRequestFlags = GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG;

// GSS_ERROR looks only at the error bits, so GSS_S_CONTINUE_NEEDED is not an error here.
bool isError(OM_uint32 major) { return GSS_ERROR(major) != 0; }

}  // namespace

GssName& GssName::operator=(GssName&& other) noexcept {
  if (this != &other) {
    // The inner exchange empties `other`, the outer one stores its handle here, and the previous
    // handle ends up in `old`, whose destructor releases it.
    GssName old(std::exchange(name_, std::exchange(other.name_, GSS_C_NO_NAME)));
  }
  return *this;
}

GssName::~GssName() {
  if (name_ != GSS_C_NO_NAME) {
    OM_uint32 minor = 0;
    gss_release_name(&minor, &name_);
  }
}

GssContext& GssContext::operator=(GssContext&& other) noexcept {
  if (this != &other) {
    GssContext old;
    *old.out() = std::exchange(context_, std::exchange(other.context_, GSS_C_NO_CONTEXT));
  }
  return *this;
}

GssContext::~GssContext() {
  if (context_ != GSS_C_NO_CONTEXT) {
    OM_uint32 minor = 0;
    // GSS_C_NO_BUFFER asks for no token to tell the peer about the deletion.
    gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
  }
}

GssBuffer::~GssBuffer() {
  if (buffer_.value != nullptr) {
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &buffer_);
  }
}

// A major status with messages A and B and a minor status with message C give "A: B: C".
std::string gssStatusText(uint32_t major, uint32_t minor) {
  std::string text;
  OM_uint32 messageContext = 0;
  do {
    // A fresh buffer each round, so each message is released before the next is fetched. The
    // library keeps messageContext non-zero while more messages remain.
    GssBuffer message;
    OM_uint32 displayMinor = 0;
    if (isError(gss_display_status(&displayMinor, major, GSS_C_GSS_CODE, GSS_C_NO_OID,
                                   &messageContext, message.get()))) {
      break;
    }
    text += message.text() + ": ";
  } while (messageContext != 0);
  GssBuffer message;
  OM_uint32 displayMinor = 0;
  messageContext = 0;
  if (!isError(gss_display_status(&displayMinor, minor, GSS_C_MECH_CODE, GSS_C_NO_OID,
                                  &messageContext, message.get()))) {
    text += message.text();
  }
  return text;
}

GssName importGssServiceName(const std::string& host) {
  const std::string service = "lyr@" + host;
  gss_buffer_desc buffer;
  buffer.length = service.size();
  // The descriptor wants a non-const pointer, hence the copy. The imported name does not refer to
  // it, so it is freed before the status check, which covers both outcomes. Host "m1" gives
  // "lyr@m1" with length 6, without the terminator.
  buffer.value = ::strdup(service.c_str());
  if (buffer.value == nullptr) {
    throw GSSAPIException("out of memory");
  }
  GssName name;
  OM_uint32 minor = 0;
  OM_uint32 major = gss_import_name(&minor, &buffer, GSS_C_NT_HOSTBASED_SERVICE, name.out());
  std::free(buffer.value);
  if (isError(major)) {
    throw GSSAPIException("gss_import_name failed: " + gssStatusText(major, minor));
  }
  return name;
}

UnixGssClient::~UnixGssClient() {
  target_.reset();
  context_.reset();
}

std::vector<uint8_t> UnixGssClient::start() {
  // An explicit host wins over the configuration.
  const std::string host = serviceHost_ ? *serviceHost_
                           : gConfiguration != nullptr ? gConfiguration->masterNetbiosName
                                                       : std::string();
  try {
    target_ = std::make_unique<GssName>(importGssServiceName(host));
  } catch (const GSSAPIException& e) {
    throw GssClientException(e.message());
  }
  // Held locally until the call succeeds, so a failed call never leaves its context in context_.
  auto context = std::make_unique<GssContext>();
  GssBuffer output;
  OM_uint32 minor = 0;
  OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, context->out(),
                                         target_->get(), GSS_C_NO_OID, kRequestFlags, 0,
                                         GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr,
                                         output.get(), nullptr, nullptr);
  if (isError(major)) {
    // The library leaves no context behind on a failed first call.
    context_.reset();
    throw GssClientException("gss_init_sec_context failed: " + gssStatusText(major, minor));
  }
  context_ = std::move(context);
  // Completion after a single token would mean that the server has proved nothing yet, so it is
  // refused.
  if (major != GSS_S_CONTINUE_NEEDED) {
    throw GssClientException(
        "gss_init_sec_context succeeded without waiting for mutual authentication");
  }
  const auto* bytes = static_cast<const uint8_t*>(output.get()->value);
  // Copies the token, since `output` releases the library's memory on return.
  return std::vector<uint8_t>(bytes, bytes + output.get()->length);
}

void UnixGssClient::complete(const std::vector<uint8_t>& serverToken) {
  if (!context_ || !target_) {
    throw GssClientException("gss_init_sec_context failed: no security context was started");
  }
  gss_buffer_desc input;
  input.length = serverToken.size();
  // The cast only satisfies the C interface; the library does not write to an input token.
  input.value = const_cast<uint8_t*>(serverToken.data());
  GssBuffer output;
  OM_uint32 minor = 0;
  // Passing the existing handle continues the exchange that start() began; name and flags are the
  // same as there.
  OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, context_->out(),
                                         target_->get(), GSS_C_NO_OID, kRequestFlags, 0,
                                         GSS_C_NO_CHANNEL_BINDINGS, &input, nullptr,
                                         output.get(), nullptr, nullptr);
  if (isError(major)) {
    throw GssClientException("gss_init_sec_context failed: " + gssStatusText(major, minor));
  }
  if (major != GSS_S_COMPLETE) {
    throw GssClientException("gss_init_sec_context thinks there's more authentication to do");
  }
  // The exchange has no step for sending another client token, so a non-empty output is an error
  // even though the context is complete.
  if (output.get()->length != 0) {
    throw GssClientException("gss_init_sec_context gave us a second token");
  }
}

std::unique_ptr<GssClient> createGssClient() { return std::make_unique<UnixGssClient>(); }

}  // namespace lyr
