/*
 * Chooses the image platform for a host or a request. PlatformPolicy::select tries its wanted
 * platforms in order through pick, which returns a pointer into the caller's list, and turns a
 * complete miss into the error built by not_found. validate runs the same selection over a list of
 * one.
 */
#include "vorn-image/platform.hpp"

#include <fmt/format.h>

namespace vorn::image {

std::string Platform::display() const {
  std::string out = fmt::format("{}/{}", os, architecture);
  if (variant) out += fmt::format("/{}", *variant);
  return out;
}

PlatformPolicy PlatformPolicy::for_host(bool linux_emulation) {
  return PlatformPolicy{"freebsd", "amd64", std::nullopt, linux_emulation};
}

const Platform* pick(std::span<const Platform> candidates, const Platform& wanted) {
  std::vector<const Platform*> matches;
  for (const Platform& p : candidates) {
    // The os version plays no part in the match, so candidates that differ only there are told
    // apart by their order.
    if (p.os == wanted.os && p.architecture == wanted.architecture) matches.push_back(&p);
  }
  if (matches.empty()) return nullptr;
  // A sole match is taken whatever its variant: a wanted v8 accepts a lone v7, but is refused when
  // the list holds v7 and v6.
  if (matches.size() == 1) return matches.front();
  for (const Platform* p : matches) {
    if (wanted.variant ? p->variant == wanted.variant : !p->variant) return p;
  }
  // Without a wanted variant, a list where every match has one still yields its first.
  return wanted.variant ? nullptr : matches.front();
}

ImageError not_found(std::string requested, std::span<const Platform> candidates,
                     std::string_view reference) {
  std::vector<std::string> available;
  available.reserve(candidates.size());
  for (const Platform& p : candidates) available.push_back(p.display());
  return ImageError(
      PlatformNotFound{std::move(requested), std::string(reference), std::move(available)});
}

// The result refers to an element of `candidates`, so the list behind the span must outlive it.
const Platform& PlatformPolicy::select(std::span<const Platform> candidates,
                                       std::string_view reference) const {
  if (requested) {
    if (const Platform* p = pick(candidates, *requested)) return *p;
    throw not_found(requested->display(), candidates, reference);
  }
  const Platform host = Platform::make(os, architecture);
  if (const Platform* p = pick(candidates, host)) return *p;
  // Tried only after the host platform has failed, so a native image wins even when it is listed
  // later.
  if (linux_emulation) {
    if (const Platform* p = pick(candidates, Platform::make("linux", "amd64"))) return *p;
  }
  std::string text = host.display();
  if (linux_emulation) text += " or linux/amd64 (emulation)";
  throw not_found(std::move(text), candidates, reference);
}

void PlatformPolicy::validate(const Platform& platform, std::string_view reference) const {
  (void)select(std::span<const Platform>(&platform, 1), reference);
}

}  // namespace vorn::image
