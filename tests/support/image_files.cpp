// Writing test pictures as HSI raw, PPM and Targa files.
#include "support/image_files.h"

#include <algorithm>
#include <stdexcept>

#include "support/test_support.h"

namespace kavel::testing {

namespace {

// Negative sizes are refused before the casts, which would turn them into huge values, and the
// product is taken in size_t so that it does not overflow int. A zero size passes if rgb is empty.
void check_size(int width, int height, const std::vector<uint8_t>& rgb)
{
    if (width < 0 || height < 0 || rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3) {
        throw std::invalid_argument("picture bytes do not match its size");
    }
}

}  // namespace

// The text header is followed directly by the pels in their given order. A 2 by 1 picture takes 11
// header bytes and 6 pel bytes, 17 in all.
std::vector<uint8_t> ppm_bytes(int width, int height, const std::vector<uint8_t>& rgb)
{
    check_size(width, height, rgb);
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> bytes(header.size() + rgb.size());
    std::copy(header.begin(), header.end(), bytes.begin());
    std::copy(rgb.begin(), rgb.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size()));
    return bytes;
}

std::vector<uint8_t> targa_bytes(int width, int height, const std::vector<uint8_t>& rgb, int bits, bool top_down,
                                 int id_length)
{
    check_size(width, height, rgb);
    if (bits != 15 && bits != 16 && bits != 24) throw std::invalid_argument("Targa depth must be 15, 16 or 24");
    if (id_length < 0 || id_length > 255) throw std::invalid_argument("Targa id field holds 0..255 bytes");
    // Header bytes not set below stay 0, which in Targa means no colour map and an origin of 0.
    std::vector<uint8_t> bytes(18, 0);
    bytes[0] = static_cast<uint8_t>(id_length);
    bytes[2] = 2;  // uncompressed true colour
    // Targa sizes are stored low byte first: 300 becomes 0x2C, 0x01.
    bytes[12] = static_cast<uint8_t>(width & 0xFF);
    bytes[13] = static_cast<uint8_t>(width >> 8);
    bytes[14] = static_cast<uint8_t>(height & 0xFF);
    bytes[15] = static_cast<uint8_t>(height >> 8);
    bytes[16] = static_cast<uint8_t>(bits);
    bytes[17] = top_down ? 0x20 : 0x00;
    // A reader that fails to skip these letters would take them for pels.
    for (int k = 0; k < id_length; ++k) bytes.push_back(static_cast<uint8_t>('a' + k % 26));
    for (int row = 0; row < height; ++row) {
        const int line = top_down ? row : height - 1 - row;
        const uint8_t* pel = rgb.data() + static_cast<size_t>(line) * static_cast<size_t>(width) * 3;
        for (int x = 0; x < width; ++x, pel += 3) {
            if (bits == 24) {
                bytes.push_back(pel[2]);
                bytes.push_back(pel[1]);
                bytes.push_back(pel[0]);
            } else {
                // Red 255, green 128, blue 8 become 31, 16 and 1, so the word is 0x7E01, written
                // as 0x01, 0x7E. The top bit stays clear at both depths, 15 and 16.
                const int word = (pel[0] >> 3) << 10 | (pel[1] >> 3) << 5 | pel[2] >> 3;
                bytes.push_back(static_cast<uint8_t>(word & 0xFF));
                bytes.push_back(static_cast<uint8_t>(word >> 8));
            }
        }
    }
    return bytes;
}

// Builds a 32-byte header, zero where nothing is set, followed by the pels unchanged.
std::vector<uint8_t> hsi_bytes(int width, int height, const std::vector<uint8_t>& rgb)
{
    check_size(width, height, rgb);
    std::vector<uint8_t> bytes(32 + rgb.size(), 0);
    const char magic[] = "mhwanh";
    for (int k = 0; k < 6; ++k) bytes[static_cast<size_t>(k)] = static_cast<uint8_t>(magic[k]);
    // Sizes go high byte first here, the reverse of Targa: 300 becomes 0x01, 0x2C.
    bytes[8] = static_cast<uint8_t>(width >> 8);
    bytes[9] = static_cast<uint8_t>(width & 0xFF);
    bytes[10] = static_cast<uint8_t>(height >> 8);
    bytes[11] = static_cast<uint8_t>(height & 0xFF);
    std::copy(rgb.begin(), rgb.end(), bytes.begin() + 32);
    return bytes;
}

// As in the other two writers, the bytes are built before the file is opened, so a size mismatch
// throws without touching an existing file.
void write_ppm(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb)
{
    write_file(path, ppm_bytes(width, height, rgb));
}

void write_targa(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb, int bits,
                 bool top_down, int id_length)
{
    write_file(path, targa_bytes(width, height, rgb, bits, top_down, id_length));
}

void write_hsi(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb)
{
    write_file(path, hsi_bytes(width, height, rgb));
}

}  // namespace kavel::testing
