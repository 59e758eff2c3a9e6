// The keychain backend on the Secret Service (GNOME Keyring, KWallet) through libsecret.
// Entries carry the attributes service = "Quillforge Vesk" and username = the key.

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "rt/mutex.hpp"
#include "store/secrets.hpp"

namespace vesk::store {

namespace {

// libsecret reads attribute values as C strings, which a string_view doesn't promise.
const char* service_attribute() {
  static const std::string name(kSecretService);
  return name.c_str();
}

// Built once, on the first call, and kept for the life of the program, so the returned pointer
// stays valid.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.quillforge.Vesk";
    // Match entries by their attributes alone, whichever program wrote them.
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    // These names must match the ones passed in the lookup, store and clear calls below. The
    // zeroed slot after the second ends the list.
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// The Secret Service's failures in our two forms: no service reachable, or it failed.
std::string map_error(GError* e) {
  bool unreachable = e->domain == G_IO_ERROR || e->domain == G_SPAWN_ERROR;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT: unreachable = true; break;
      default: break;
    }
  }
  std::string detail = e->message ? e->message : "unknown error";
  g_error_free(e);
  return unreachable ? secure_storage_unreachable(detail) : secure_storage_failure(detail);
}

// A GCancellable that is cancelled when `limit` passes before the call ends, so a Secret
// Service that never answers (a locked keyring waiting on a prompt, a bus that says nothing)
// can't hold the caller.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()),
        thread_([this, limit] {
          rt::MutexLock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this]() VESK_REQUIRES(mutex_) { return done_; })) {
            timed_out_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }),
        limit_(limit) {}
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;
  ~BoundedCall() {
    finish();
    g_object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }

  // Ends the watch; the error to return when the time ran out first.
  std::optional<std::string> finish() {
    {
      rt::MutexLock lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (!timed_out_) return std::nullopt;
    const long long seconds = std::max<long long>(1, limit_.count() / 1000);
    return secure_storage_unreachable(fmt::format("no answer within {} s; the keychain may be locked", seconds));
  }

 private:
  GCancellable* cancellable_;
  rt::Mutex mutex_;
  std::condition_variable_any cv_;
  bool done_ VESK_GUARDED_BY(mutex_) = false;
  bool timed_out_ = false;  // the watch's own until it is joined
  std::thread thread_;
  std::chrono::milliseconds limit_;
};

// With an explicit length, g_utf8_validate also rejects a zero byte inside the data.
bool valid_utf8(const char* data, gsize len) { return g_utf8_validate(data, static_cast<gssize>(len), nullptr); }

}  // namespace

std::expected<std::optional<std::string>, SecretError> KeychainStore::get(std::string_view key) {
  const std::string k(key);
  GError* error = nullptr;
  BoundedCall call(bound_);
  SecretValue* value = secret_password_lookup_binary_sync(schema(), call.cancellable(), &error, "service",
                                                          service_attribute(), "username", k.c_str(), nullptr);
  if (auto late = call.finish()) {
    if (value) secret_value_unref(value);
    if (error) g_error_free(error);
    return std::unexpected(*late);
  }
  if (error) {
    if (value) secret_value_unref(value);
    return std::unexpected(map_error(error));
  }
  if (!value) return std::optional<std::string>{};
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  std::string out(data ? data : "", data ? len : 0);
  secret_value_unref(value);
  if (!valid_utf8(out.data(), out.size())) return std::unexpected(std::string("Data is not UTF-8 encoded"));
  return std::optional<std::string>(std::move(out));
}

std::expected<void, SecretError> KeychainStore::set(std::string_view key, std::string_view value) {
  const std::string k(key);
  const std::string label = fmt::format("{}.{}", key, kSecretService);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* error = nullptr;
  BoundedCall call(bound_);
  gboolean ok =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, call.cancellable(),
                                        &error, "service", service_attribute(), "username", k.c_str(), nullptr);
  secret_value_unref(secret);
  if (auto late = call.finish()) {
    if (error) g_error_free(error);
    return std::unexpected(*late);
  }
  if (!ok || error) {
    if (!error) return std::unexpected(secure_storage_failure("the secret was not stored"));
    return std::unexpected(map_error(error));
  }
  return {};
}

std::expected<void, SecretError> KeychainStore::remove(std::string_view key) {
  const std::string k(key);
  GError* error = nullptr;
  BoundedCall call(bound_);
  // FALSE without an error means there was nothing to delete.
  secret_password_clear_sync(schema(), call.cancellable(), &error, "service", service_attribute(), "username",
                             k.c_str(), nullptr);
  if (auto late = call.finish()) {
    if (error) g_error_free(error);
    return std::unexpected(*late);
  }
  if (error) return std::unexpected(map_error(error));
  return {};
}

}  // namespace vesk::store
