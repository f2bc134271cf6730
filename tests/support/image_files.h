// Image files for tests: the three kinds the encoder reads, written from one
// picture given as R, G, B bytes per pel, top line first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavel::testing {

// rgb holds width * height * 3 bytes.
void write_ppm(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);

// bits 24 (B, G, R bytes) or 16 (words of 5-bit red, green, blue: each value v
// stored as v >> 3; 15 is written the same way with depth 15). top_down sets
// bit 5 of the descriptor; otherwise the rows run from the bottom line up.
// The identification field holds id_length bytes.
void write_targa(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb, int bits,
                 bool top_down, int id_length = 0);

void write_hsi(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);

// The file bytes the writers above produce, for tests that cut or damage them.
std::vector<uint8_t> ppm_bytes(int width, int height, const std::vector<uint8_t>& rgb);
std::vector<uint8_t> targa_bytes(int width, int height, const std::vector<uint8_t>& rgb, int bits, bool top_down,
                                 int id_length = 0);
std::vector<uint8_t> hsi_bytes(int width, int height, const std::vector<uint8_t>& rgb);

}  // namespace kavel::testing
