/*
 * Stores, finds and clears passwords through libsecret, addressed by the pair of service and
 * account. The three calls share one schema, so what one stores the others can find. They block
 * until the secret service answers, and a GError becomes a Failure with its message.
 */
#include "src/platform/secret_store/secret_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace hv::secret_store {
namespace {

// Attribute names here must match those passed in the calls below. The null entry ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.halvane.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Takes ownership of the error and frees it once the message has been copied.
Failure failure(GError* raw) {
  std::unique_ptr<GError, ErrorFree> e(raw);
  return Failure{std::string("secret store: ") + (e && e->message ? e->message : "unknown error")};
}

}  // namespace

Result<std::optional<std::string>> read(std::string_view service, std::string_view account) {
  // The copies supply the terminating NUL that the C interface needs and a string_view does not
  // promise.
  const std::string s(service), a(account);
  GError* err = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &err, "service", s.c_str(), "account",
                                             a.c_str(), nullptr);
  if (err) return failure(err);
  // Null without an error means that no such secret is stored, which is a successful, empty
  // answer.
  if (!found) return std::optional<std::string>{};
  std::string out(found);
  secret_password_free(found);
  return std::optional<std::string>{std::move(out)};
}

Result<bool> write(std::string_view service, std::string_view account, std::string_view secret) {
  const std::string s(service), a(account), v(secret);
  const std::string label = "Halvane: " + s + " (" + a + ")";
  GError* err = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 v.c_str(), nullptr, &err, "service", s.c_str(),
                                                 "account", a.c_str(), nullptr);
  if (err) return failure(err);
  if (!ok) return Failure{"secret store: the secret was not kept"};
  return true;
}

Result<bool> remove(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  GError* err = nullptr;
  const gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err) return failure(err);
  // False means there was nothing to remove, not that the call failed.
  return removed != FALSE;
}

}  // namespace hv::secret_store
