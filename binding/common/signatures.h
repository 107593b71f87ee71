#pragma once
// The Python signatures of a module's API and callback class functions: each
// function's parameter types and result type as Python annotation texts, made
// from the native function the module function calls and registered beside
// the function's row. The class table exports them ("signatures",
// classtable.h), and the build writes the type information of the companion
// module from them (tools/stubgen.py).
//
//   native type                             text
//   void (a result)                         None
//   int, short, long long, an API enum      int
//   bool                                    bool
//   double                                  float
//   char, char const & (a one-byte code)    str
//   char const *, char *                    str
//   S * (an API structure)                  S; S | None for a callback's record where
//                                           it may be absent (callback_signature)
//   the callback class * (RegisterSpi)      its class name | None
//   the API class *                         its class name
//   int * (a callback's volume list)        tuple[int, ...] | None
//
//   VELO_SIGNATURE(CMyApi_ReqX, velobind::operation_signature<Traits>(&CMyApi::ReqX))
//   VELO_SIGNATURE(CMyApi_SubscribeX, (velobind::Signature{"int", {"list[bytes]", "str"}}))
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fields/member_meta.h"

namespace velobind {

// A function's Python signature, its object (self) left out.
struct Signature {
  std::string result;
  std::vector<std::string> parameters;
  // How many leading parameters a call must give; the others have defaults.
  std::size_t required = parameters.size();
  // A static function of the class: the module function takes no object first.
  bool is_static = false;
};

// The Python name of a native parameter: its type prefix (psz, p, n, b, c ...) dropped,
// the rest in snake case; a list (pp) in the plural: pszFrontAddress front_address,
// nRequestID request_id, ppSecurityID security_ids, ExchangeID exchange_id.
std::string python_name(std::string_view native);

// The Python names of a native parameter list as the API header writes it, with
// each parameter's default as Python text ("" where it has none):
// "(const char* pszFlowPath = \"\", bool bScramble = false)" gives
// {{"flow_path", "''"}, {"scramble", "False"}}.
std::vector<std::pair<std::string, std::string>> python_parameters(std::string_view declared);

// The parameter names of the module's functions, in registration order: (function,
// names with their defaults), each from the parameter list of the native function as
// the API header's lists declare it.
std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>>& parameter_name_rows();

// Registers one function's parameter names during static initialisation; `dropped`:
// native parameters the Python function does not take (a list's count).
struct ParameterNamesRow {
  ParameterNamesRow(const char* function, std::string_view declared, std::initializer_list<std::size_t> dropped = {});
};

// What the int result of the module's operations means, as the API header says it (one
// text per module); null until a module registers it with VELO_OPERATION_RESULTS.
const char*& operation_results();
struct OperationResults {
  explicit OperationResults(const char* text) { operation_results() = text; }
};

// The text signature a module function's documentation starts with
// ("NAME($module, self, front_address, /)\n--\n\n"), from its registered names, or
// null for a function without them. Stable storage.
const char* text_signature(const char* function);

// The signatures of the module's functions, in registration order (static
// initialisation): (function name, signature).
std::vector<std::pair<const char*, Signature>>& signature_rows();

// Registers one function's signature during static initialisation.
struct SignatureRow {
  SignatureRow(const char* function, Signature signature);
};

// The annotation text of a native type of the module whose traits are Traits
// (apiclass.h).
template <class Traits, class T>
std::string python_type() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_void_v<U>) {
    return "None";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "str";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float";
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return "int";
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return "str";
  } else if constexpr (std::is_same_v<U, int*>) {
    return "tuple[int, ...] | None";
  } else if constexpr (std::is_same_v<U, typename Traits::Spi*>) {
    return std::string(Traits::kSpiClass) + " | None";
  } else if constexpr (std::is_same_v<U, typename Traits::Api*>) {
    return Traits::kApiClass;
  } else {
    static_assert(std::is_pointer_v<U>, "no Python type for this native type");
    return ::VeloBase::meta::StructMeta<std::remove_pointer_t<U>>::info.name;
  }
}

// An operation of the API class.
template <class Traits, class R, class... A>
Signature operation_signature(R (Traits::Api::*)(A...)) {
  return {python_type<Traits, R>(), {python_type<Traits, A>()...}};
}

// A static function of the API class; `required`: the arguments without a default.
template <class Traits, class R, class... A>
Signature static_signature(R (*)(A...), std::size_t required = sizeof...(A)) {
  return {python_type<Traits, R>(), {python_type<Traits, A>()...}, required, true};
}

// A callback of the callback class. Where its record may be absent (the last
// answer of a query that found nothing comes without one), every structure
// other than the response info (Traits::RspInfo) is S | None.
template <class Traits, class... A>
Signature callback_signature(void (Traits::Spi::*)(A...), bool record_may_be_absent = false) {
  [[maybe_unused]] auto text = [record_may_be_absent]<class T>() {
    std::string type = python_type<Traits, T>();
    if constexpr (std::is_pointer_v<T> && !std::is_same_v<T, typename Traits::RspInfo*> &&
                  requires { ::VeloBase::meta::StructMeta<std::remove_pointer_t<T>>::info; })
      if (record_may_be_absent) type += " | None";
    return type;
  };
  return {"None", {text.template operator()<A>()...}};
}

}  // namespace velobind

// Registers the signature of module function NAME, e.g.
//   VELO_SIGNATURE(CMyApi_Join, velobind::operation_signature<Traits>(&CMyApi::Join))
#define VELO_SIGNATURE(NAME, SIGNATURE) \
  static const ::velobind::SignatureRow NAME##_signature_{#NAME, SIGNATURE};

// Text of a macro's expansion: VELO_TEXT(VELO_MY_PARAMETERS(S)) is the parameter list
// as the header writes it.
#define VELO_TEXT(...) VELO_TEXT_(__VA_ARGS__)
#define VELO_TEXT_(...) #__VA_ARGS__

// Registers the parameter names of module function NAME from the native parameter
// list that follows, written once in the API header's lists, e.g.
//   VELO_PARAMETER_NAMES(CMyApi_RegisterFront, VELO_MY_API_PARAMETERS_RegisterFront)
#define VELO_PARAMETER_NAMES(NAME, ...) \
  static const ::velobind::ParameterNamesRow NAME##_names_{#NAME, VELO_TEXT(__VA_ARGS__)};

// Registers what the module's operations' int results mean, e.g.
//   VELO_OPERATION_RESULTS("0 queued, -1 not logged in")
#define VELO_OPERATION_RESULTS(TEXT) static const ::velobind::OperationResults operation_results_{TEXT};

// Registers the signatures of the functions every API class has, written out by
// each module: its factory FACTORY (every argument with a default),
// GetApiVersion, Release, Join and RegisterSpi; API is the class's name, e.g.
//   VELO_API_CLASS_SIGNATURES(Traits, CMyApi, CreateMyApi)
#define VELO_API_CLASS_SIGNATURES(TRAITS, API, FACTORY)                                                    \
  VELO_SIGNATURE(API##_##FACTORY, ::velobind::static_signature<TRAITS>(&TRAITS::Api::FACTORY, 0))         \
  VELO_SIGNATURE(API##_GetApiVersion, ::velobind::static_signature<TRAITS>(&TRAITS::Api::GetApiVersion)) \
  VELO_SIGNATURE(API##_Release, ::velobind::operation_signature<TRAITS>(&TRAITS::Api::Release))           \
  VELO_SIGNATURE(API##_Join, ::velobind::operation_signature<TRAITS>(&TRAITS::Api::Join))                 \
  VELO_SIGNATURE(API##_RegisterSpi, ::velobind::operation_signature<TRAITS>(&TRAITS::Api::RegisterSpi))
