// The project's version as an ELF note (owner "Ostrel", type 1, the text with its terminator),
// so `readelf -n` and ReadVersionNote find it. Linked into a binary as an object: nothing refers
// to it, so from an archive the linker would drop it.
#ifndef OSTREL_VERSION
#error "OSTREL_VERSION must name the project's version"
#endif

asm(R"(
  .pushsection .note.ostrel.version, "a", @note
  .balign 4
  .long 7
  .long 2f - 1f
  .long 1
  .asciz "Ostrel"
  .balign 4
1: .asciz ")" OSTREL_VERSION R"("
2: .balign 4
  .popsection
)");
