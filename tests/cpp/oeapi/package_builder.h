#pragma once
// Builds Zeph packages in a flow of their own for the decoder tests.

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "zeph/zephflow.h"

namespace oetest {

class PackageBuilder {
 public:
  PackageBuilder()
      : m_flow(std::make_unique<VeloBase::ZephFlow>(1, 1 << 20, 1 << 20, nullptr, nullptr, 0, false, nullptr)),
        m_writer(m_flow.get(), false),
        m_reader(m_flow.get(), nullptr, nullptr) {}

  // Writes one package with these leaves and returns its root as a reader sees it.
  VeloBase::ZephNode::Header* make(std::uint16_t message, const std::vector<std::pair<std::uint16_t, std::vector<char>>>& leaves) {
    VeloBase::ZephNode* root = m_writer.begin(message);
    for (const auto& [id, bytes] : leaves) {
      char* data = root->add_field(id, static_cast<std::uint16_t>(bytes.size()));
      if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    }
    m_writer.end();
    return VeloBase::ZephFlow::read_package(m_reader);
  }

 private:
  std::unique_ptr<VeloBase::ZephFlow> m_flow;
  VeloBase::ZephFlowWriter m_writer;
  VeloBase::CachedFlow::Iterator m_reader;
};

template <class T>
std::vector<char> bytes_of(const T& value) {
  return std::vector<char>(reinterpret_cast<const char*>(&value), reinterpret_cast<const char*>(&value) + sizeof(T));
}

}  // namespace oetest
