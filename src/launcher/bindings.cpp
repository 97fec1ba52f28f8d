#include "launcher/bindings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace launcher {

namespace {

// Decoding of one argument into a fresh value of its type. Null decodes to the type's
// empty value, as a missing key does.
template <class T>
struct decode;

template <>
struct decode<bool> {
  static std::optional<bool> from(const base::Json& v) {
    return v.is_null() ? std::optional<bool>(false) : base::AsBool(v);
  }
};
template <>
struct decode<double> {
  static std::optional<double> from(const base::Json& v) {
    return v.is_null() ? std::optional<double>(0) : base::AsDouble(v);
  }
};
template <>
struct decode<int64_t> {
  static std::optional<int64_t> from(const base::Json& v) {
    return v.is_null() ? std::optional<int64_t>(0) : base::AsInt64(v);
  }
};
template <>
struct decode<std::string> {
  static std::optional<std::string> from(const base::Json& v) {
    return v.is_null() ? std::optional<std::string>(std::string()) : base::AsString(v);
  }
};
template <>
struct decode<Settings> {
  static std::optional<Settings> from(const base::Json& v) {
    // A fresh record, not the defaults: what the page leaves out is empty, 0 or false,
    // and normalisation then fills in what must not stay empty.
    Settings s{.GameDir = "",
               .Edition = "",
               .Connections = 0,
               .SpeedLimitMB = 0,
               .AutoUpdate = false,
               .CloseOnPlay = false,
               .ClearCache = false,
               .WriteRealmlist = false};
    if (!readSettingsStrict(v, s).ok()) return std::nullopt;
    return s;
  }
};

// Encoding of a method's result.
[[maybe_unused]] base::Json encode(const std::string& v) { return v; }
base::Json encode(const Settings& v) { return settingsToJson(v); }
base::Json encode(const std::vector<news::Item>& v) { return base::Json(v); }
template <class T>
base::Json encode(const T& v) {
  return toJson(v);
}

template <class T>
struct isResult : std::false_type {};
template <class T>
struct isResult<base::Result<T>> : std::true_type {};

// What the page receives for a method's return value.
template <class R>
base::Result<base::Json> settle(R r) {
  if constexpr (std::is_same_v<R, base::Error>) {
    if (!r.ok()) return r;
    return base::Json();
  } else if constexpr (isResult<R>::value) {
    if (!r.ok()) return r.error();
    return encode(*r);
  } else if constexpr (std::is_same_v<R, SavedSettings>) {
    // The page hears of a failed write; the settings are in effect all the same.
    if (!r.err.ok()) return r.err;
    return encode(r.settings);
  } else {
    return encode(r);
  }
}

template <class F>
struct signature : signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};

template <class Tuple, size_t... I>
base::Error decodeAll(const std::string& name, const base::Json& args, Tuple& out,
                      std::index_sequence<I...>) {
  base::Error err;
  [[maybe_unused]] auto one = [&](auto& slot, size_t index) {
    if (!err.ok()) return;
    auto v = decode<std::decay_t<decltype(slot)>>::from(args[index]);
    if (!v) {
      err = base::Errorf("{}: argument {} has the wrong type", name, index + 1);
      return;
    }
    slot = std::move(*v);
  };
  (one(std::get<I>(out), I), ...);
  return err;
}

// Binds fn, a lambda whose parameters name the argument types, under name. Its result may be
// nothing, an Error, a value, a Result or SavedSettings.
template <class F>
Binding bind(std::string name, F fn) {
  using sig = signature<F>;
  using Args = typename sig::args;
  return {name, [name, fn](const base::Json& args) -> base::Result<base::Json> {
            constexpr size_t n = std::tuple_size_v<Args>;
            if (!args.is_array() || args.size() != n) {
              return base::Errorf("{}: expects {} arguments, got {}", name, n,
                                  args.is_array() ? args.size() : 0);
            }
            Args decoded{};
            base::Error err = decodeAll(name, args, decoded, std::make_index_sequence<n>{});
            if (!err.ok()) return err;
            if constexpr (std::is_void_v<typename sig::result>) {
              std::apply(fn, std::move(decoded));
              return base::Json();
            } else {
              return settle(std::apply(fn, std::move(decoded)));
            }
          }};
}

}  // namespace

std::vector<Binding> Bindings(App& app) {
  App* a = &app;
  return {
      bind("GetInfo", [a]() { return a->GetInfo(); }),
      bind("Start", [a](bool full) { return a->Start(full); }),
      bind("Cancel", [a]() { a->Cancel(); }),
      bind("CheckUpdates", [a]() { return a->CheckUpdates(); }),
      bind("SaveSettings", [a](const Settings& s) { return a->SaveSettings(s); }),
      bind("SetSpeedLimit", [a](double mb) { a->SetSpeedLimit(mb); }),
      bind("Play", [a]() { return a->Play(); }),
      bind("ChooseGameDir", [a]() { return a->ChooseGameDir(); }),
      bind("InstallDirFor", [](const std::string& dir) { return InstallDirFor(dir); }),
      bind("OpenGameDir", [a]() { a->OpenGameDir(); }),
      bind("OpenURL", [a](const std::string& url) { a->OpenURL(url); }),
      bind("Minimise", [a]() { a->Minimise(); }),
      bind("Close", [a]() { a->Close(); }),
      bind("GetNews", [a]() { return a->GetNews(); }),
  };
}

}  // namespace launcher
