#pragma once
// CASTV2 messages: the protocol-buffer `CastMessage` written and read by hand,
// and the 4-byte big-endian length framing around it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::cast {

inline constexpr std::string_view kNsConnection = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr std::string_view kNsHeartbeat = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr std::string_view kNsReceiver = "urn:x-cast:com.google.cast.receiver";
inline constexpr std::string_view kNsMedia = "urn:x-cast:com.google.cast.media";
inline constexpr std::string_view kSender = "sender-0";
inline constexpr std::string_view kReceiver = "receiver-0";

// Inclusive: a frame of exactly this many bytes is read.
inline constexpr std::uint32_t kMaxFrame = 262144;

struct CastMessage {
  std::string namespace_;
  std::string source_id;
  std::string destination_id;
  std::string payload_utf8;
};

// The encoded message without its length prefix.
std::string cast_message_encode(std::string_view source, std::string_view destination, std::string_view ns,
                                std::string_view payload);
// The length prefix and the encoded message.
std::string cast_frame(std::string_view source, std::string_view destination, std::string_view ns,
                       std::string_view payload);
std::optional<CastMessage> cast_message_decode(std::string_view bytes);
std::uint32_t frame_length(const unsigned char prefix[4]);

}  // namespace hv::cast
