/*
 * Compresses an RGB picture into a string in memory with libjpeg. Library errors jump back to the
 * setjmp in encode_jpeg_rgb, which releases everything and returns the message as a failure.
 */
#include "src/media/av/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace hv::media {
namespace {

struct ErrorManager {
  // Must stay the first member: on_error casts the pointer to it back to ErrorManager.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires error_exit not to return, and its default ends the process; the jump replaces
// that.
void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

}  // namespace

Result<std::string> encode_jpeg_rgb(const uint8_t* rgb, uint32_t width, uint32_t height,
                                    int quality) {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  // Everything that must survive the longjmp lives above this point.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return hv::Failure{err.message};
  }
  jpeg_create_compress(&cinfo);
  // libjpeg allocates the output with malloc and reports it through mem and mem_size, so it is
  // released with std::free.
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // Widened before multiplying, so large widths do not wrap at 32 bits.
  const size_t stride = static_cast<size_t>(width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(mem), mem_size);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return out;
}

}  // namespace hv::media
