// The draw table over libglimmet's own exports.
#include <tuple>
#include <type_traits>

#include "decode/Draw.h"
#include "glimmet/Glimmet.h"

namespace kestra {
namespace {

// The type of argument N of an export, so the table adapts to the exact types the library declares.
template <std::size_t N, class F>
struct Arg;
// Since C++17 noexcept is part of a function's type, so exports declared with and without it each
// need their own specialisation.
template <std::size_t N, class R, class... A>
struct Arg<N, R (*)(A...) noexcept> {
  using type = std::tuple_element_t<N, std::tuple<A...>>;
};
template <std::size_t N, class R, class... A>
struct Arg<N, R (*)(A...)> {
  using type = std::tuple_element_t<N, std::tuple<A...>>;
};
template <std::size_t N, auto F>
using ArgOf = typename Arg<N, decltype(F)>::type;

// The window type of the export, whatever pointer-sized form the library gives it.
using Window = ArgOf<1, &GLIMMET_DWSetHwnd>;
// This is a template so that if constexpr discards the branch that does not fit W; in a plain
// function both casts would have to compile.
template <class W = Window>
W ToWindow(DrawWindow w) {
  if constexpr (std::is_pointer_v<W>) return reinterpret_cast<W>(w);
  else return static_cast<W>(w);
}

using Handle = ArgOf<0, &GLIMMET_DWSetIndex>;
Handle H(void* h) { return static_cast<Handle>(h); }

using Rect = std::remove_cv_t<std::remove_pointer_t<ArgOf<1, &GLIMMET_DWSetPlayRect>>>;
using DisplayCb = ArgOf<2, &GLIMMET_DWSetDisplayCB>;
// SetPlayRect passes a DrawRect pointer as the library's own type. This catches a difference in
// size, but not fields in another order.
static_assert(sizeof(Rect) == sizeof(DrawRect));

// Entries are matched to the members of DrawApi by position, so the order here must follow that
// struct. SetRClickPt and SetOffsetEnd take the same arguments, so swapping them would compile
// unnoticed. The lambdas capture nothing, which is what lets them convert to plain function
// pointers.
const DrawApi kGlimmet = {
    [](void** out) {
      // A local of the library's handle type receives the result, and is stored even when the open
      // fails; CDraw then clears it.
      Handle h = nullptr;
      const int r = GLIMMET_DWOpenDraw(&h);
      *out = h;
      return r;
    },
    [](void* h) { return GLIMMET_DWCloseDraw(H(h)); },
    [](void* h, DrawWindow w) { return GLIMMET_DWSetHwnd(H(h), ToWindow(w)); },
    [](void* h, int index) { return GLIMMET_DWSetIndex(H(h), index); },
    [](void* h, void* user, DrawDisplayCB cb) {
      // The cast silences the type check, so DrawDisplayCB must keep the parameters and calling
      // convention the library expects.
      return GLIMMET_DWSetDisplayCB(H(h), user, reinterpret_cast<DisplayCb>(cb));
    },
    [](void* h, int w, int ht, int gdi) { return GLIMMET_DWInitDraw(H(h), w, ht, gdi); },
    [](void* h) { return GLIMMET_DWFreeDraw(H(h)); },
    [](void* h) { return GLIMMET_DWAdjustedWnd(H(h)); },
    [](void* h, const std::uint8_t* y, int yp, const std::uint8_t* u, const std::uint8_t* v, int uvp, int res,
       int lo, int hi) { return GLIMMET_DWDrawYUV420(H(h), y, yp, u, v, uvp, res, lo, hi); },
    [](void* h, int line, const char* text, int x, int y, int bottom, std::uint32_t colour) {
      return GLIMMET_DWSetOSDText(H(h), line, text, x, y, bottom, colour);
    },
    [](void* h, const DrawRect* r) { return GLIMMET_DWSetPlayRect(H(h), reinterpret_cast<const Rect*>(r)); },
    [](void* h, int flags) { return GLIMMET_DWSetMirrorMode(H(h), flags); },
    [](void* h, int x, int y, int f) { return GLIMMET_DWSetZoom(H(h), x, y, f); },
    [](void* h, int l, int t, int r, int b) { return GLIMMET_DWSetMosaics(H(h), l, t, r, b); },
    [](void* h, int x, int y) { return GLIMMET_DWSetRClickPt(H(h), x, y); },
    [](void* h, int add) { return GLIMMET_DWUpdateMosaics(H(h), add); },
    [](void* h, int p, int x, int y) { return GLIMMET_DWSetOffsetStart(H(h), p, x, y); },
    [](void* h, int x, int y) { return GLIMMET_DWSetOffsetEnd(H(h), x, y); },
    [](void* h, int value) { return GLIMMET_SplitScreen(H(h), value); },
};

}  // namespace

// The table lives as long as the program, so callers keep the pointer without owning it.
const DrawApi* GlimmetDrawApi() { return &kGlimmet; }

}  // namespace kestra
