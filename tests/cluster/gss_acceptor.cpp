/*
 * Accepts a client's Kerberos token in a single GSSAPI call and returns the answering token and
 * the client's name, or a text that says why it failed. The security context lives only within
 * that call, so nothing remains for protecting later messages. The keytab has to be set before the
 * first accept that should use it.
 */
#include "tests/cluster/gss_acceptor.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

namespace lyr::test {

namespace {

std::string statusText(OM_uint32 major, OM_uint32 minor) {
  std::string text;
  auto append = [&](OM_uint32 code, int type) {
    OM_uint32 context = 0;
    // One code can stand for several messages; each call returns one and leaves `context` non-zero
    // while more remain.
    do {
      OM_uint32 ignored = 0;
      gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
      if (gss_display_status(&ignored, code, type, GSS_C_NO_OID, &context, &message) !=
          GSS_S_COMPLETE) {
        // Leaves only the lambda, so the text gathered so far is kept and the other code is still
        // tried.
        return;
      }
      if (!text.empty()) text += ": ";
      text.append(static_cast<const char*>(message.value), message.length);
      gss_release_buffer(&ignored, &message);
    } while (context != 0);
  };
  append(major, GSS_C_GSS_CODE);
  append(minor, GSS_C_MECH_CODE);
  return text;
}

}  // namespace

void setGssAcceptorKeytab(const std::string& keytabFile) {
  krb5_gss_register_acceptor_identity(keytabFile.c_str());
}

GssAcceptResult acceptGssToken(std::span<const uint8_t> clientToken) {
  GssAcceptResult result;
  OM_uint32 minor = 0;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_name_t clientName = GSS_C_NO_NAME;
  // The GSSAPI buffer type has no const form, hence the cast; the token is only read.
  gss_buffer_desc input{clientToken.size(),
                        const_cast<void*>(static_cast<const void*>(clientToken.data()))};
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  OM_uint32 major = gss_accept_sec_context(&minor, &context, GSS_C_NO_CREDENTIAL, &input,
                                           GSS_C_NO_CHANNEL_BINDINGS, &clientName, nullptr,
                                           &output, nullptr, nullptr, nullptr);
  if (major == GSS_S_COMPLETE) {
    result.accepted = true;
    const auto* bytes = static_cast<const uint8_t*>(output.value);
    result.serverToken.assign(bytes, bytes + output.length);
    gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
    // If the name cannot be displayed, the result stays accepted with an empty clientName.
    if (gss_display_name(&minor, clientName, &name, nullptr) == GSS_S_COMPLETE) {
      result.clientName.assign(static_cast<const char*>(name.value), name.length);
      gss_release_buffer(&minor, &name);
    }
  } else if (major == GSS_S_CONTINUE_NEEDED) {
    // The caller has just one token to send back, so an exchange that needs another round counts
    // as refused, and its output token is not passed on.
    result.error = "the Kerberos exchange asks for more than one round";
  } else {
    result.error = "gss_accept_sec_context failed: " + statusText(major, minor);
  }
  // Reached on every outcome, since the library allocates these even for some failures. The error
  // text has to be built earlier because these calls overwrite `minor`.
  gss_release_buffer(&minor, &output);
  if (clientName != GSS_C_NO_NAME) gss_release_name(&minor, &clientName);
  if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
  return result;
}

}  // namespace lyr::test
