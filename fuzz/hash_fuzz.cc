// Random sequences of table operations, checked against a plain ordered set of the
// normalised keys: same records, same order, chains linked both ways.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "common/hash.h"

namespace {

// Hands out input bytes in order and gives zero once they run out, so a short input still drives
// every read below.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t Byte() { return p_ != end_ ? *p_++ : 0; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Describes a key: padding offsets the table ignores, and the first byte that takes part in
// comparison.
struct Layout {
  std::uint16_t keyType;
  std::uint16_t keySize;
  std::uint16_t from;  // first byte that counts
  std::set<int> padding;
};

const Layout kLayouts[] = {
    {0, 4, 0, {}},
    {0, 7, 0, {}},
    {HKEY_ADDRPAIR, 20, 4, {6, 7, 14, 15, 18, 19}},
    {HKEY_TWO_WORDS, 8, 0, {}},
    {HKEY_RUNTIME, 20, 0, {6, 7, 10, 11, 16, 17, 18, 19}},
    {HKEY_PORT_ADDR, 12, 0, {2, 3, 10, 11}},
};

// Copies the key, zeroes its padding and drops the bytes before from; for HKEY_ADDRPAIR, 20 bytes
// lose offsets 6, 7, 14, 15, 18 and 19 and keep the last 16.
std::string Normalised(const Layout& layout, const unsigned char* key) {
  std::string k(reinterpret_cast<const char*>(key), layout.keySize);
  for (int i : layout.padding) k[static_cast<std::size_t>(i)] = 0;
  return k.substr(layout.from);
}

// Each bucket head is a sentinel whose Next starts the chain. Every record must point back to its
// predecessor and carry the "HREC" eye. Its key must be above the one before it and be in the
// model. The total must match the model's size and the entry count from hStats.
void CheckChains(HTABLE* table, const Layout& layout, const std::set<std::string>& model) {
  std::size_t count = 0;
  for (int b = 0; b < table->Buckets; ++b) {
    HREC* prev = &table->HashPtr[b];
    std::string last;
    for (HREC* r = prev->Next; r != nullptr; prev = r, r = r->Next) {
      if (r->Prev != prev || std::memcmp(r->Eye, "HREC", 4) != 0) std::abort();
      std::string key =
          Normalised(layout, reinterpret_cast<unsigned char*>(r + 1) + table->KeyOffs);
      if (prev != &table->HashPtr[b] && !(last < key)) std::abort();
      if (model.count(key) == 0) std::abort();
      last = key;
      ++count;
    }
  }
  if (count != model.size()) std::abort();
  int entries = -1;
  hStats(table, &entries, nullptr, nullptr);
  if (static_cast<std::size_t>(entries) != count) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const Layout& layout = kLayouts[in.Byte() % std::size(kLayouts)];
  HTABLE templ{};
  std::strcpy(templ.Name, "Fuzz Table");
  templ.KeyType = layout.keyType;
  templ.KeySize = layout.keySize;
  // Adds 0 to 15 data bytes, and KeyOffs places the key at the end of the record.
  templ.RecSize = static_cast<std::uint16_t>(layout.keySize + in.Byte() % 16);
  templ.KeyOffs = static_cast<std::uint16_t>(templ.RecSize - layout.keySize);
  templ.Buckets = static_cast<std::int16_t>(1 + in.Byte() % 8);
  HTABLE* table = hCreateTable(&templ);
  if (table == nullptr) std::abort();

  std::set<std::string> model;
  while (!in.empty()) {
    const std::uint8_t op = in.Byte() % 4;
    if (op <= 1) {  // add a key drawn from a small alphabet, so that keys repeat
      unsigned char key[20];
      // Each byte is 0 to 3, so duplicate keys come up often.
      for (int i = 0; i < layout.keySize; ++i) key[i] = in.Byte() & 0x3;
      int existed = -1;
      auto* record = static_cast<unsigned char*>(hAddRec(table, key, &existed));
      std::string k = Normalised(layout, key);
      // existed must be 1 exactly when the normalised key is already in the model.
      if (record == nullptr || existed != static_cast<int>(model.count(k))) std::abort();
      if (std::memcmp(record + table->KeyOffs + layout.from, k.data(), k.size()) != 0) {
        std::abort();
      }
      model.insert(k);
    } else if (op == 2) {  // delete every nth record
      struct Walk {
        int every;
        const Layout* layout;
        std::set<std::string>* model;
        std::uint16_t offs;
      } walk{1 + in.Byte() % 4, &layout, &model, table->KeyOffs};
      hWalk(
          table,
          [](HTABLE*, void* record, int*, int ordinal, void* user) {
            auto* w = static_cast<Walk*>(user);
            // Records whose ordinal is divisible by every return 1 for deletion, and the model
            // drops the same key.
            if (ordinal % w->every != 0) return 0;
            w->model->erase(Normalised(*w->layout, static_cast<unsigned char*>(record) + w->offs));
            return 1;
          },
          &walk);
    } else {
      CheckChains(table, layout, model);
    }
  }
  // A last check after the input runs out catches changes since the last op 3.
  CheckChains(table, layout, model);
  hDestroyTable(table);
  return 0;
}
