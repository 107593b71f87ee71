#pragma once
// Texts of the trading servers' numeric error codes.
//
// The texts are GB2312, like every text of the API structures, and all begin
// "QXL:". A key is (system - '0') * 3000 + code; the order-entry codes are
// stored with system '0', so their key is the code itself. A key without a
// text reads "Unknown Error".

#include <cstddef>
#include <vector>

namespace VeloBase {

class ErrorTextTable {
 public:
  // The process-wide table, built and filled on first use. Concurrent first
  // calls build it once; the table is never changed afterwards, so lookups
  // need no lock. It lives until the process ends.
  static ErrorTextTable* instance();

  // An empty table (the process-wide one is filled by instance()).
  ErrorTextTable();
  ~ErrorTextTable();
  ErrorTextTable(const ErrorTextTable&) = delete;
  ErrorTextTable& operator=(const ErrorTextTable&) = delete;

  // The text for the key, or "Unknown Error".
  const char* lookup(const int& code, const char& system) const;
  // Stores the text (not copied: it must outlive the table) under the key;
  // the table grows up to the key, an existing text is replaced.
  void add(const int& code, const char& system, const char* text);
  // Stores the built-in texts with system '0'.
  void fill();
  // Stores the built-in texts of codes up to last_code with system '0' (a
  // module whose servers know fewer codes keeps only those).
  void fill(const int& last_code);

  // Number of keys that hold a text.
  std::size_t text_count() const;

 private:
  std::vector<const char*> m_texts;  // index = key; null = no text
};

}  // namespace VeloBase
