// The walk over Thumb code (code_references.h). Two passes: the first follows
// every branch, call and switch table from the start and marks where blocks
// begin; the second reads each reached instruction in address order with the
// registers known within its block (a literal loaded, an address derived from
// it by an offset, a word loaded through it, the stack pointer's frames) and
// records how each literal's memory is used. A block starts with nothing
// known; a call forgets the registers it may change (r0-r3, r12, lr), as the
// procedure call standard has it. Any use of a register holding a literal that
// is not a load or store through it (it is passed on, stored, combined) counts
// as both a read and a write of that memory: the walk errs towards "used".
#include "code_references.h"

#include <algorithm>
#include <array>
#include <set>

namespace trekbox::simchip::detail {

namespace {

constexpr int kSp = 13, kLr = 14, kPc = 15;

struct Decoded {
  uint16_t h = 0, h2 = 0;
  uint32_t length = 2;
};

bool decode(const CodeReader& read, uint32_t a, Decoded& d) {
  if (!read(a, &d.h, 2)) return false;
  d.length = 2;
  d.h2 = 0;
  if (d.h >= 0xE800) {
    if (!read(a + 2, &d.h2, 2)) return false;
    d.length = 4;
  }
  return true;
}

// The Thumb-2 modified immediate (ThumbExpandImm).
uint32_t expand_immediate(uint32_t imm12) {
  const uint32_t b = imm12 & 0xFF;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3) {
      case 0: return b;
      case 1: return b << 16 | b;
      case 2: return b << 24 | b << 8;
      default: return b << 24 | b << 16 | b << 8 | b;
    }
  }
  const uint32_t v = 0x80 | (imm12 & 0x7F), rot = imm12 >> 7;
  return v >> rot | v << (32 - rot);
}

int32_t sign_extend(uint32_t v, int bits) {
  const uint32_t m = 1u << (bits - 1);
  return static_cast<int32_t>((v ^ m) - m);
}

// A 32-bit branch (B.W T3/T4, BL): its target.
uint32_t branch32_target(uint32_t a, uint16_t h, uint16_t h2, bool conditional) {
  const uint32_t s = (h >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
  if (conditional) {
    const uint32_t imm = (s << 20) | (j2 << 19) | (j1 << 18) | ((h & 0x3Fu) << 12) | ((h2 & 0x7FFu) << 1);
    return a + 4 + static_cast<uint32_t>(sign_extend(imm, 21));
  }
  const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
  const uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((h & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
  return a + 4 + static_cast<uint32_t>(sign_extend(imm, 25));
}

// A literal pool word's address for a PC-relative load, if `d` is one
// (LDR literal, 16- and 32-bit): the destination register in `rt`.
bool literal_load(uint32_t a, const Decoded& d, uint32_t& pool, int& rt) {
  const uint32_t base = (a + 4) & ~3u;
  if ((d.h & 0xF800) == 0x4800) {
    rt = (d.h >> 8) & 7;
    pool = base + (d.h & 0xFFu) * 4;
    return true;
  }
  if ((d.h & 0xFF7F) == 0xF85F) {
    rt = d.h2 >> 12;
    const uint32_t imm = d.h2 & 0xFFFu;
    pool = (d.h & 0x80) ? base + imm : base - imm;
    return true;
  }
  return false;
}

// ---- pass 1: what is reached ----

struct Reach {
  std::map<uint32_t, Decoded> code;  // reached instructions
  // Where each goes on: (address, a call) - a call's callee gets the caller's
  // registers, the instruction after it those a call keeps.
  std::map<uint32_t, std::vector<std::pair<uint32_t, bool>>> next;
  std::set<uint32_t> leaders;        // where a block begins
  bool complete = true;
};

void follow(const CodeReader& read, uint32_t start, Reach& r) {
  std::vector<uint32_t> work{start & ~1u};
  r.leaders.insert(start & ~1u);
  uint32_t from = 0;
  auto branch_to = [&](uint32_t t, bool call = false) {
    r.leaders.insert(t);
    r.next[from].emplace_back(t, call);
    work.push_back(t);
  };
  while (!work.empty()) {
    uint32_t a = work.back();
    work.pop_back();
    int it_left = 0;
    int cmp_reg = -1;  // the register the last CMP with an immediate compared, and with what
    uint32_t cmp_imm = 0;
    while (r.code.find(a) == r.code.end()) {
      Decoded d;
      if (!decode(read, a, d)) {
        r.complete = false;
        break;
      }
      r.code[a] = d;
      from = a;
      const uint16_t h = d.h, h2 = d.h2;
      const uint32_t next = a + d.length;
      const bool conditional = it_left > 0;
      if (it_left > 0) --it_left;
      bool falls_through = true;
      if (d.length == 2) {
        if ((h & 0xFF00) == 0xBF00 && (h & 0xF) != 0) {
          it_left = 4 - __builtin_ctz(h & 0xFu);
        } else if ((h & 0xF000) == 0xD000 && ((h >> 8) & 0xF) < 0xE) {
          branch_to(a + 4 + static_cast<uint32_t>(sign_extend((h & 0xFFu) << 1, 9)));
        } else if ((h & 0xF000) == 0xD000 && ((h >> 8) & 0xF) == 0xE) {
          falls_through = false;  // UDF
        } else if ((h & 0xF800) == 0xE000) {
          branch_to(a + 4 + static_cast<uint32_t>(sign_extend((h & 0x7FFu) << 1, 12)));
          falls_through = conditional;
        } else if ((h & 0xF500) == 0xB100) {
          branch_to(a + 4 + ((((h >> 9) & 1u) << 6) | (((h >> 3) & 0x1Fu) << 1)));
        } else if ((h & 0xFF00) == 0x4700) {
          const int rm = (h >> 3) & 0xF;
          if ((h & 0x80) != 0 || rm != kLr) r.complete = false;  // BLX or BX through a register
          falls_through = conditional || (h & 0x80) != 0;
        } else if ((h & 0xFF00) == 0xBD00) {
          falls_through = conditional;  // POP {..., pc}
        } else if ((h & 0xFF00) == 0x4600 || (h & 0xFF00) == 0x4400) {
          if (((h & 7) | ((h >> 4) & 8)) == kPc) {
            r.complete = false;  // MOV or ADD into the PC
            falls_through = conditional;
          }
        } else if ((h & 0xF800) == 0x2800) {
          cmp_reg = (h >> 8) & 7;
          cmp_imm = h & 0xFFu;
        }
        if ((h & 0xF800) != 0x2800 && (h & 0xF000) != 0xD000) cmp_reg = -1;
      } else {
        const bool is_branch = (h & 0xF800) == 0xF000 && (h2 & 0x8000) != 0;
        if (is_branch && (h2 & 0xD000) == 0xD000) {
          branch_to(branch32_target(a, h, h2, false), true);  // BL: a function, and back
        } else if (is_branch && (h2 & 0xD000) == 0x9000) {
          branch_to(branch32_target(a, h, h2, false));
          falls_through = conditional;
        } else if (is_branch && (h2 & 0xD000) == 0x8000 && ((h >> 6) & 0xE) != 0xE) {
          branch_to(branch32_target(a, h, h2, true));
        } else if (is_branch && (h2 & 0xD000) == 0xC000) {
          r.complete = false;  // BLX into ARM state
        } else if ((h & 0xFFF0) == 0xE8D0 && (h2 & 0xFFE0) == 0xF000) {
          // TBB/TBH [pc, rm]: the table follows; its length from the CMP
          // that guards it.
          const int rm = h2 & 0xF;
          const bool half = (h2 & 0x10) != 0;
          if ((h & 0xF) != kPc || cmp_reg != rm) {
            r.complete = false;
          } else {
            for (uint32_t i = 0; i <= cmp_imm; ++i) {
              uint16_t entry = 0;
              if (!read(next + i * (half ? 2 : 1), &entry, half ? 2 : 1)) {
                r.complete = false;
                break;
              }
              branch_to(next + 2u * (half ? entry : (entry & 0xFFu)));
            }
          }
          falls_through = false;
        } else if ((h & 0xFFD0) == 0xE890 || (h & 0xFFD0) == 0xE910) {
          if (h2 & 0x8000) falls_through = conditional;  // LDM with the PC: a return
        } else if ((h & 0xFFF0) == 0xF850 || (h & 0xFFF0) == 0xF8D0 || (h & 0xFF7F) == 0xF85F) {
          if ((h2 >> 12) == kPc) {
            if ((h & 0xF) != kSp) r.complete = false;  // a load into the PC not from the stack
            falls_through = conditional;
          }
        } else if ((h & 0xFBF0) == 0xF2C0) {
          r.complete = false;  // MOVT: an address built from immediates
        }
        if (!is_branch) cmp_reg = -1;
      }
      if (!falls_through) break;
      r.next[a].emplace_back(next, false);
      if (conditional || (d.length == 4 && (h & 0xF800) == 0xF000 && (h2 & 0xD000) == 0xD000)) {
        r.leaders.insert(next);
      }
      a = next;
    }
  }
}

// ---- pass 2: how the literals are used ----

// What a register holds: an address from a literal (exact, or somewhere from
// there on: a pointer a loop walks, which stays in the object it started in),
// a word loaded through one, an address in the stack's frames.
struct Reg {
  enum Kind : uint8_t { Unknown, Literal, Pointee, Stack } kind = Unknown;
  uint32_t literal = 0;
  bool exact = true;
  bool operator==(const Reg&) const = default;
};

struct Walker {
  CodeReferences& out;
  std::array<Reg, 16> regs{};
  uint32_t at = 0;  // the instruction walked

  void reset() {
    regs = {};
    regs[kSp].kind = Reg::Stack;
  }
  // A register's address stored to memory: whoever loads it from there may
  // use the memory it names (their accesses through the copy are theirs,
  // recorded against where they load it from), so here it counts as both read
  // and written. A word loaded through one and stored on is such a copy too.
  void escape(int r) {
    const Reg& g = regs[r];
    if (g.kind == Reg::Literal) {
      Use& u = out.literals[g.literal];
      u.read = u.written = true;
      wrote(g.literal);
    }
  }
  void wrote(uint64_t key) { note(out.writes_at[at], key); }
  void loaded(uint64_t key) { note(out.reads_at[at], key); }
  static void note(std::vector<uint64_t>& keys, uint64_t key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  // An access through `base` plus an immediate `offset`: the address it
  // reaches (a literal may be an anchor for several objects).
  void access(int base, bool store, int32_t offset = 0) {
    const Reg& g = regs[base];
    if (g.kind == Reg::Literal) {
      const uint32_t key = g.literal + (g.exact ? static_cast<uint32_t>(offset) : 0);
      Use& u = out.literals[key];
      (store ? u.written : u.read) = true;
      store ? wrote(key) : loaded(key);
    } else if (g.kind == Reg::Pointee) {
      Use& u = out.literals[g.literal];
      (store ? u.written_through : u.read_through) = true;
      store ? wrote(g.literal | CodeReferences::kThrough) : loaded(g.literal | CodeReferences::kThrough);
    } else if (g.kind == Reg::Unknown) {
      (store ? out.writes_unknown : out.reads_unknown) = true;
      store ? wrote(CodeReferences::kUnknownWrite) : loaded(CodeReferences::kUnknownRead);
    }
  }
  // A load of a word through `base` into `rt`.
  void load_into(int rt, int base, bool word, int32_t offset = 0) {
    access(base, false, offset);
    const Reg g = regs[base];
    regs[rt] = (word && g.kind == Reg::Literal)
                   ? Reg{Reg::Pointee, g.literal + (g.exact ? static_cast<uint32_t>(offset) : 0)}
                   : Reg{};
  }
  // A value stored to memory may be used from there by anyone reading it,
  // except on the stack, whose words come back from it unknown.
  void store_from(int rt, int base, int32_t offset = 0) {
    if (regs[base].kind != Reg::Stack) escape(rt);
    access(base, true, offset);
  }
  // A register derived from `from` by an offset: the same memory.
  void derive(int rd, int from, int32_t offset = 0) {
    regs[rd] = regs[from];
    if (regs[rd].kind == Reg::Literal && regs[rd].exact) regs[rd].literal += static_cast<uint32_t>(offset);
  }
  // rd = a + b: an address plus a known value is an address; plus an unknown
  // index it stays in the object the address is in.
  void add(int rd, int a, int b) {
    const Reg ra = regs[a], rb = regs[b];
    if (ra.kind == Reg::Literal && rb.kind == Reg::Literal && ra.exact && rb.exact) {
      regs[rd] = Reg{Reg::Literal, ra.literal + rb.literal};
    } else if (ra.kind != Reg::Unknown && rb.kind == Reg::Unknown) {
      regs[rd] = ra;
    } else if (rb.kind != Reg::Unknown && ra.kind == Reg::Unknown) {
      regs[rd] = rb;
    } else {
      regs[rd] = Reg{};
    }
  }
  // Registers that some instruction not modelled names: unknown after. An
  // address combined into a value is no access; the value used as an address
  // later is an unknown one.
  void unmodelled(std::initializer_list<int> fields) {
    for (int r : fields)
      if (r != kSp && r != kPc) regs[r] = Reg{};
  }
  // A base register written back: it walks on in its object.
  void walked(int r) {
    if (regs[r].kind == Reg::Literal) regs[r].exact = false;
  }
  void list(uint16_t mask, bool store, int base) {
    access(base, store);
    const bool stack = regs[base].kind == Reg::Stack;
    for (int r = 0; r < 16; ++r) {
      if (!(mask & (1u << r))) continue;
      if (store) {
        if (!stack) escape(r);
      } else if (r != kSp && r != kPc) {
        regs[r] = Reg{};
      }
    }
  }

  void step(const CodeReader& read, uint32_t a, const Decoded& d) {
    const uint16_t h = d.h, h2 = d.h2;
    uint32_t pool = 0;
    int rt = 0;
    if (literal_load(a, d, pool, rt)) {
      uint32_t value = 0;
      if (!read(pool, &value, 4)) {
        out.complete = false;
        regs[rt] = Reg{};
        return;
      }
      out.literals[value];  // referenced, even if it is only compared
      regs[rt] = Reg{Reg::Literal, value};
      return;
    }
    if (d.length == 2) {
      const int f0 = h & 7, f3 = (h >> 3) & 7, f6 = (h >> 6) & 7, f8 = (h >> 8) & 7;
      if (h < 0x1800) {  // shifts by an immediate; LSLS #0 is MOVS
        if ((h & 0xF800) == 0 && ((h >> 6) & 0x1F) == 0) {
          derive(f0, f3);
        } else {
          unmodelled({f0});
        }
      } else if (h < 0x1C00) {  // ADDS/SUBS register
        if ((h & 0x200) == 0) {
          add(f0, f3, f6);
        } else if (regs[f6].kind == Reg::Unknown) {
          derive(f0, f3);  // an address less an index
        } else {
          regs[f0] = Reg{};
        }
      } else if (h < 0x2000) {  // ADDS/SUBS #imm3
        const int32_t imm = static_cast<int32_t>((h >> 6) & 7);
        derive(f0, f3, (h & 0x200) ? -imm : imm);
      } else if (h < 0x2800) {
        regs[f8] = Reg{};  // MOVS #imm8
      } else if (h < 0x3000) {
        // CMP #imm8: a comparison touches no memory
      } else if (h < 0x4000) {  // ADDS/SUBS #imm8
        const int32_t imm = static_cast<int32_t>(h & 0xFF);
        derive(f8, f8, (h & 0x800) ? -imm : imm);
      } else if (h < 0x4400) {
        const unsigned op = (h >> 6) & 0xF;
        if (op != 0x8 && op != 0xA && op != 0xB) unmodelled({f0});  // not TST, CMP, CMN
      } else if (h < 0x4700) {
        const int rdn = (h & 7) | ((h >> 4) & 8), rm = (h >> 3) & 0xF;
        if ((h & 0xFF00) == 0x4600) {
          derive(rdn, rm);
        } else if ((h & 0xFF00) == 0x4400 && rdn != kSp) {
          add(rdn, rdn, rm);
        }
      } else if (h < 0x4800) {
        escape((h >> 3) & 0xF);  // BX/BLX: the value goes on as code
      } else if (h < 0x5000) {
        // literal loads are handled above
      } else if (h < 0x6000) {
        const unsigned op = (h >> 9) & 7;
        // Register offset: the base is whichever of the two holds an address.
        const int base = regs[f3].kind == Reg::Unknown && regs[f6].kind != Reg::Unknown ? f6 : f3;
        if (op <= 2) {
          store_from(f0, base);
        } else {
          load_into(f0, base, op == 4);
        }
      } else if (h < 0x9000) {
        const bool load = (h & 0x800) != 0;
        const bool word = h < 0x7000;
        const int32_t scale = word ? 4 : h < 0x8000 ? 1 : 2;
        const int32_t offset = static_cast<int32_t>((h >> 6) & 0x1F) * scale;
        if (load) {
          load_into(f0, f3, word, offset);
        } else {
          store_from(f0, f3, offset);
        }
      } else if (h < 0xA000) {  // SP-relative: the stack's own frames
        if (h & 0x800) regs[f8] = Reg{};
      } else if (h < 0xA800) {
        regs[f8] = Reg{};  // ADR: a flash address
      } else if (h < 0xB000) {
        regs[f8] = Reg{Reg::Stack, 0};  // ADD rd, sp, #imm
      } else if (h < 0xC000) {
        if ((h & 0xFE00) == 0xB400) {
          list(static_cast<uint16_t>((h & 0xFF) | ((h & 0x100) ? 1u << kLr : 0)), true, kSp);
        } else if ((h & 0xFE00) == 0xBC00) {
          list(static_cast<uint16_t>((h & 0xFF) | ((h & 0x100) ? 1u << kPc : 0)), false, kSp);
        } else if ((h & 0xFF00) == 0xB200 || (h & 0xFF00) == 0xBA00) {
          unmodelled({f0});  // extends and byte reversals
        }
        // CBZ/CBNZ compare, ADD/SUB SP adjust the frame, IT and hints touch no register
      } else if (h < 0xD000) {
        walked(f8);
        list(static_cast<uint16_t>(h & 0xFF), (h & 0x800) == 0, f8);
      }
      if ((h & 0xF800) == 0x4800) return;
      return;
    }
    // 32-bit
    const int rn = h & 0xF, rd = (h2 >> 8) & 0xF, rt2 = h2 >> 12, rm = h2 & 0xF;
    if ((h & 0xF800) == 0xF000 && (h2 & 0x8000) != 0) {
      return;  // BL: the callee is walked with these registers (follow_code)
    }
    if ((h & 0xFE00) == 0xE800) {
      if ((h & 0xFFF0) == 0xE8D0 && (h2 & 0xFFE0) == 0xF000) return;  // TBB/TBH in flash
      if ((h & 0xFE40) == 0xE840) {  // LDRD/STRD, LDREX/STREX
        const bool load = (h & 0x10) != 0;
        const bool dual = (h & 0xFFF0) != 0xE840 && (h & 0xFFF0) != 0xE850;
        if (load) {
          access(rn, false);
          regs[rt2] = Reg{};
          if (dual && rd != kSp && rd != kPc) regs[rd] = Reg{};
        } else {
          escape(rt2);
          if (dual) escape(rd);
          access(rn, true);
          if (!dual) regs[rd] = Reg{};  // STREX's status
        }
        return;
      }
      if (h & 0x20) walked(rn);
      list(h2, (h & 0x10) == 0, rn);  // LDM/STM
      return;
    }
    if ((h & 0xFE00) == 0xEA00) {  // data processing, shifted register
      const unsigned op = (h >> 5) & 0xF;
      if (op == 0x2 && rn == kPc && (h2 & 0x70F0) == 0) {
        derive(rd, rm);  // MOV.W
      } else if (op == 0x8 && (h2 & 0x70F0) == 0 && rd != kPc) {
        add(rd, rn, rm);  // ADD.W
      } else if (rd != kPc) {  // (into the PC: TST, TEQ, CMP, CMN, flags only)
        unmodelled({rd});
      }
      return;
    }
    if ((h & 0xF800) == 0xF000) {  // data processing, immediates
      if ((h & 0xFBE0) == 0xF100 || (h & 0xFBE0) == 0xF1A0 || (h & 0xFBF0) == 0xF200 ||
          (h & 0xFBF0) == 0xF2A0) {
        if (rd == kPc) return;  // CMN/CMP.W #imm
        const uint32_t imm12 = ((h >> 10) & 1u) << 11 | ((h2 >> 12) & 7u) << 8 | (h2 & 0xFFu);
        const bool plain = (h & 0x0200) != 0;  // ADDW/SUBW: the 12 bits as they are
        const int32_t imm = static_cast<int32_t>(plain ? imm12 : expand_immediate(imm12));
        const bool sub = (h & 0x01A0) == 0x01A0 || (h & 0x00A0) == 0x00A0;
        derive(rd, rn, sub ? -imm : imm);
        return;
      }
      if ((h & 0xFBF0) == 0xF240 || (h & 0xFBF0) == 0xF2C0) {
        regs[rd] = Reg{};  // MOVW/MOVT (MOVT leaves the walk incomplete)
        return;
      }
      if (rd != kPc) unmodelled({rd});  // (into the PC: TST/TEQ, flags only)
      return;
    }
    if ((h & 0xFE00) == 0xF800) {  // single loads and stores
      const bool load = (h & 0x10) != 0;
      const unsigned size = (h >> 5) & 3;
      if ((h & 0xFF00) == 0xF900 && !load) {
        unmodelled({rt2});
        return;
      }
      int32_t offset = 0;
      if (h & 0x80) {
        offset = static_cast<int32_t>(h2 & 0xFFF);  // T3: a positive 12-bit offset
      } else if ((h2 & 0x0800) != 0 && (h2 & 0x0400) != 0) {
        offset = (h2 & 0x0200) ? static_cast<int32_t>(h2 & 0xFF) : -static_cast<int32_t>(h2 & 0xFF);
      }
      if (load) {
        if (rt2 == kPc) return;  // a return from the stack (pass 1 checked it)
        load_into(rt2, rn, size == 2 && (h & 0x100) == 0, offset);
      } else {
        store_from(rt2, rn, offset);
      }
      if ((h & 0x80) == 0 && (h2 & 0x0900) == 0x0900 && rn != rt2) walked(rn);  // written back
      return;
    }
    unmodelled({rd, rt2});  // multiplies, divides: their results (long ones in two)
  }
};

}  // namespace

CodeReferences follow_code(const CodeReader& read, uint32_t start,
                           const std::vector<std::pair<int, uint32_t>>& entry_registers) {
  Reach reach;
  follow(read, start, reach);
  CodeReferences out;
  out.complete = reach.complete;
  out.instructions = reach.code.size();
  // The registers known at each instruction, to a fixed point: where paths
  // meet, what they agree on.
  using State = std::array<Reg, 16>;
  std::map<uint32_t, bool> it_conditional;
  {
    int it_left = 0;
    uint32_t expected = 0;
    for (const auto& [a, d] : reach.code) {
      if (a != expected || reach.leaders.count(a) != 0) it_left = 0;
      it_conditional[a] = it_left > 0;
      if (it_left > 0) --it_left;
      if (d.length == 2 && (d.h & 0xFF00) == 0xBF00 && (d.h & 0xF) != 0) it_left = 4 - __builtin_ctz(d.h & 0xFu);
      expected = a + d.length;
    }
  }
  State seed{};
  seed[kSp].kind = Reg::Stack;
  for (const auto& [r, v] : entry_registers)
    if (r >= 0 && r < 13) seed[static_cast<size_t>(r)] = Reg{Reg::Literal, v};
  auto meet = [](State& into, const State& from) {
    bool changed = false;
    for (int r = 0; r < 16; ++r) {
      if (into[r] == from[r]) continue;
      Reg m{};
      if (into[r].kind == Reg::Literal && from[r].kind == Reg::Literal) {
        m = Reg{Reg::Literal, std::min(into[r].literal, from[r].literal), false};
      }
      if (!(m == into[r])) {
        into[r] = m;
        changed = true;
      }
    }
    return changed;
  };
  CodeReferences scratch;
  auto run = [&](CodeReferences& uses, uint32_t a, const State& s) {
    Walker w{uses, s, a};
    w.step(read, a, reach.code.at(a));
    if (it_conditional[a]) meet(w.regs, s);  // it may or may not have run
    return w.regs;
  };
  // Calls are followed with their caller's registers, one walk per chain of
  // calls (the code has no recursion to speak of; chains past kDepth share
  // one walk, where the callers' registers meet).
  constexpr size_t kDepth = 8;
  std::map<std::vector<uint32_t>, uint32_t> contexts{{{}, 0}};
  std::vector<std::vector<uint32_t>> chains{{}};
  auto context_of = [&](uint32_t ctx, uint32_t call_site) {
    std::vector<uint32_t> chain = chains[ctx];
    if (chain.size() < kDepth) chain.push_back(call_site);
    const auto [it, fresh] = contexts.emplace(chain, static_cast<uint32_t>(chains.size()));
    if (fresh) chains.push_back(chain);
    return it->second;
  };
  auto parent_of = [&](uint32_t ctx) {
    std::vector<uint32_t> chain = chains[ctx];
    chain.pop_back();
    return contexts.at(chain);
  };
  auto is_call = [&](const Decoded& d) {
    return d.length == 4 && (d.h & 0xF800) == 0xF000 && (d.h2 & 0xD000) == 0xD000;
  };
  auto is_return = [](const Decoded& d) {
    if (d.length == 2) return d.h == 0x4770 || (d.h & 0xFF00) == 0xBD00;
    if (((d.h & 0xFFD0) == 0xE890 || (d.h & 0xFFD0) == 0xE910) && (d.h2 & 0x8000) != 0) return true;
    return ((d.h & 0xFFF0) == 0xF850 || (d.h & 0xFFF0) == 0xF8D0) && (d.h2 >> 12) == kPc;
  };
  using Key = std::pair<uint32_t, uint32_t>;  // (address, chain of calls)
  std::map<Key, State> states;
  std::vector<Key> work{{start & ~1u, 0}};
  states[{start & ~1u, 0}] = seed;
  while (!work.empty()) {
    const Key key = work.back();
    work.pop_back();
    const uint32_t a = key.first;
    if (reach.code.find(a) == reach.code.end()) continue;
    const State before = states[key];
    const State after = run(scratch, a, before);
    auto flow = [&](Key next, const State& s) {
      const auto it = states.find(next);
      if (it == states.end()) {
        states[next] = s;
        work.push_back(next);
      } else if (meet(it->second, s)) {
        work.push_back(next);
      }
    };
    const Decoded& d = reach.code.at(a);
    if (is_return(d) && key.second == 0) out.returns = true;
    if (is_return(d) && key.second != 0) {
      // Back to the caller: the results in r0 and r1, the registers a call
      // keeps as the caller had them.
      const uint32_t site = chains[key.second].back();
      const uint32_t parent = parent_of(key.second);
      const State& caller = states[{site, parent}];
      State s{};
      s[0] = after[0];
      s[1] = after[1];
      for (int r = 4; r <= 11; ++r) s[r] = caller[r];
      s[kSp].kind = Reg::Stack;
      flow({site + 4, parent}, s);
    }
    for (const auto& [to, call] : reach.next[a]) {
      if (call) {
        if (chains[key.second].size() >= kDepth) {
          out.complete = false;  // calls nested deeper than the walk follows
          continue;
        }
        State s = before;
        s[kLr] = Reg{};
        flow({to, context_of(key.second, a)}, s);
      } else if (!is_call(d)) {
        flow({to, key.second}, after);
      }
      // the instruction after a call is reached by the callee's return
    }
  }
  std::set<uint32_t> walked;
  for (const auto& [key, s] : states) {
    if (reach.code.find(key.first) == reach.code.end()) continue;
    run(out, key.first, s);
    walked.insert(key.first);
  }
  // Code the register walk did not reach (after a call it saw no return of):
  // with nothing known.
  for (const auto& [a, d] : reach.code) {
    if (walked.count(a) != 0) continue;
    State s{};
    s[kSp].kind = Reg::Stack;
    run(out, a, s);
  }
  return out;
}

}  // namespace trekbox::simchip::detail
