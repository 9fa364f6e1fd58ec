// Residue slots to and from packed words, the form files and GMP hold.
#include "engine/engine.h"

std::vector<uint32_t> read_packed(residue_executor& exe, residue_slot src, const digit_layout& layout,
                                  std::vector<int>& digits) {
    exe.read_digits(digits.data(), src);
    unbalance_digits(digits.data(), layout, 0, layout.n);
    // pack_digits writes the carry out of the top digit into the word after the last.
    std::vector<uint32_t> words(static_cast<size_t>(residue_words(layout.p)) + 1, 0u);
    pack_digits(words.data(), digits.data(), layout);
    words.resize(static_cast<size_t>(residue_words(layout.p)));
    return words;
}

void load_packed(residue_executor& exe, residue_slot dst, const uint32_t* words, const digit_layout& layout) {
    const std::vector<int> digits = balanced_digits_of(words, layout);
    exe.load_digits(dst, digits.data());
}
