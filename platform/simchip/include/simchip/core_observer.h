// What the emulated core tells an observer during a run (a counting bench, a
// test): the blocks it runs, the data accesses with the instruction that made
// each store, the exceptions. EmulatedCore::set_observer installs one.
#pragma once

#include <cstdint>

namespace trekbox::simchip {

class CoreObserver {
 public:
  virtual ~CoreObserver() = default;
  // A block is about to run: its address, bytes and instructions.
  virtual void on_block(uint32_t /*address*/, uint32_t /*bytes*/, uint32_t /*instructions*/) {}
  // The block that started last stopped part way (right after a register
  // write that made an interrupt due): `not_run` of the instructions
  // on_block announced did not run.
  virtual void on_block_cut(uint32_t /*address*/, uint32_t /*not_run*/) {}
  // A data access to flash, SRAM or a register block (value as stored or as
  // read; for reads of flash and SRAM the value is not known: 0). A store is
  // reported before it takes effect, with `instruction` the address of the
  // instruction that makes it (the running block's store whose words it is);
  // 0 for a read, or a store the block's instructions do not account for.
  virtual void on_access(uint32_t /*address*/, unsigned /*bytes*/, bool /*write*/, uint32_t /*value*/,
                         uint32_t /*instruction*/) {}
  // An exception was entered (its handler next) or returned from (before its
  // frame is unstacked); a tail chain is a return and an entry.
  virtual void on_exception_entry(int /*exception*/) {}
  virtual void on_exception_return(int /*exception*/) {}
};

}  // namespace trekbox::simchip
