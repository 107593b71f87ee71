/*
 * Turns native parameter lists into Python text signatures. Rows register themselves during static
 * initialisation: SignatureRow stores a finished signature, while ParameterNamesRow first parses
 * the declared list with python_parameters, which names parameters through python_name and
 * translates defaults through python_default. Later, text_signature joins the two tables by
 * function name through a cached index that it rebuilds when a table has grown. It takes no lock,
 * so calls must not overlap with each other or with a registration.
 */
#include "binding/common/signatures.h"

#include <cctype>
#include <deque>
#include <unordered_map>

namespace velobind {

namespace {

// The cast is needed because the cctype functions are undefined for a negative char.
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A native default as Python text: true/false as True/False, a literal as it is.
std::string python_default(std::string_view native) {
  native = trim(native);
  if (native == "true") return "True";
  if (native == "false") return "False";
  if (native == "nullptr" || native == "NULL") return "None";
  if (native.size() >= 2 && native.front() == '"' && native.back() == '"')
    return "'" + std::string(native.substr(1, native.size() - 2)) + "'";
  return std::string(native);
}

}  // namespace

std::string python_name(std::string_view native) {
  // A leading lowercase run counts as a type prefix only if something follows it: nRequestID loses
  // n, while a name all in lowercase, such as count, is kept whole.
  std::size_t lower = 0;
  while (lower < native.size() && std::islower(static_cast<unsigned char>(native[lower]))) ++lower;
  const bool prefixed = lower > 0 && lower < native.size();
  const std::string_view rest = prefixed ? native.substr(lower) : native;
  std::string name;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(rest[k]); };
    // A word starts at a capital after a lowercase letter or digit, or at the last capital of a
    // run when a lowercase letter follows: RequestID gives request_id, HTTPServer gives
    // http_server.
    if (i > 0 && std::isupper(at(i)) &&
        (std::islower(at(i - 1)) || std::isdigit(at(i - 1)) ||
         (std::isupper(at(i - 1)) && i + 1 < rest.size() && std::islower(at(i + 1)))))
      name += '_';
    name += static_cast<char>(std::tolower(at(i)));
  }
  if (prefixed && native.substr(0, lower) == "pp") name += 's';
  return name;
}

std::vector<std::pair<std::string, std::string>> python_parameters(std::string_view declared) {
  declared = trim(declared);
  if (declared.size() >= 2 && declared.front() == '(' && declared.back() == ')')
    declared = declared.substr(1, declared.size() - 2);
  std::vector<std::pair<std::string, std::string>> names;
  // Split at the commas outside brackets and quotes.
  std::size_t start = 0, depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i <= declared.size(); ++i) {
    // One comma is imagined past the end, so the last parameter is closed by the same code as the
    // others.
    const char c = i < declared.size() ? declared[i] : ',';
    if (quote) {
      // An escaped character is skipped, so an escaped quote inside a string default does not end
      // it.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else if (c == '(' || c == '[') ++depth;
    else if ((c == ')' || c == ']') && depth) --depth;
    if (c != ',' || depth) continue;
    std::string_view parameter = trim(declared.substr(start, i - start));
    start = i + 1;
    // [[attribute]] before it, = default and [] after the name.
    if (parameter.substr(0, 2) == "[[") {
      const std::size_t end = parameter.find("]]");
      parameter = trim(end == std::string_view::npos ? std::string_view{} : parameter.substr(end + 2));
    }
    std::string value;
    if (const std::size_t equals = parameter.find('='); equals != std::string_view::npos) {
      value = python_default(parameter.substr(equals + 1));
      parameter = trim(parameter.substr(0, equals));
    }
    while (!parameter.empty() && (parameter.back() == ']' || parameter.back() == '['))
      parameter = trim(parameter.substr(0, parameter.size() - 1));
    // The name is the trailing run of word characters: const char* pszFlowPath gives pszFlowPath.
    std::size_t word = parameter.size();
    while (word > 0 && is_word(parameter[word - 1])) --word;
    // An empty list still yields one empty piece through the imagined comma, and (void) yields one
    // void; neither is a parameter.
    if (parameter.empty() || parameter == "void") continue;
    names.emplace_back(python_name(parameter.substr(word)), std::move(value));
  }
  return names;
}

std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>>& parameter_name_rows() {
  // Function-local, so the table exists whichever source file's static rows register first; the
  // order between source files is unspecified.
  static std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> rows;
  return rows;
}

std::vector<std::pair<const char*, Signature>>& signature_rows() {
  static std::vector<std::pair<const char*, Signature>> rows;
  return rows;
}

SignatureRow::SignatureRow(const char* function, Signature signature) {
  signature_rows().emplace_back(function, std::move(signature));
}

ParameterNamesRow::ParameterNamesRow(const char* function, std::string_view declared,
                                     std::initializer_list<std::size_t> dropped) {
  std::vector<std::pair<std::string, std::string>> names;
  std::size_t index = 0;
  for (auto& name : python_parameters(declared)) {
    bool kept = true;
    // index counts parsed parameters, dropped ones included: {1} on three parameters keeps the
    // first and the third.
    for (std::size_t d : dropped) kept = kept && d != index;
    if (kept) names.push_back(std::move(name));
    ++index;
  }
  parameter_name_rows().emplace_back(function, std::move(names));
}

const char*& operation_results() {
  static const char* text = nullptr;
  return text;
}

const char* text_signature(const char* function) {
  static std::deque<std::string> texts;
  // A module's initialisation asks for every one of its functions: the rows are
  // looked up by name, not scanned per function. A function's last signature
  // counts, and its first parameter names. The rows are complete once static
  // initialisation has ended; the index follows them should more come.
  struct Index {
    std::size_t signatures = 0, names = 0;
    std::unordered_map<std::string_view, const Signature*> signature;
    std::unordered_map<std::string_view, const std::vector<std::pair<std::string, std::string>>*> parameters;
  };
  static Index index;
  auto& signature_list = signature_rows();
  auto& name_list = parameter_name_rows();
  if (index.signatures != signature_list.size() || index.names != name_list.size()) {
    // Built afresh rather than extended: the maps point into the vectors, whose growth may have
    // moved the rows.
    index = Index{signature_list.size(), name_list.size(), {}, {}};
    for (const auto& [name, row] : signature_list) index.signature.insert_or_assign(name, &row);
    for (const auto& [name, names] : name_list) index.parameters.emplace(name, &names);
  }
  const auto signature = index.signature.find(function);
  const auto names = index.parameters.find(function);
  if (signature == index.signature.end() || names == index.parameters.end()) return nullptr;
  std::string text = std::string(function) + "($module";
  if (!signature->second->is_static) text += ", self";
  for (const auto& [parameter, value] : *names->second) text += ", " + parameter + (value.empty() ? "" : "=" + value);
  text += ", /)\n--\n\n";
  // A deque does not move its elements when it grows at the end, so pointers handed out earlier
  // stay valid. A call adds a new text even for a function asked about before.
  return texts.emplace_back(std::move(text)).c_str();
}

}  // namespace velobind
