// The real image as the linker left it: the vector table, the memory map, what
// the C library contributed, the firmware's names, and main.o.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "simchip/elf_image.h"
#include "command.h"
#include "toolchain.h"

namespace trekbox::test {
namespace {

namespace fs = std::filesystem;
using simchip::Binding;
using simchip::ElfImage;
using simchip::FileType;
using simchip::Section;
using simchip::Symbol;
using simchip::SymbolType;

// Flash runs from 0x08000000 up to, but not including, 0x08010000.
constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 64 * 1024;
constexpr uint32_t kRamBase = 0x20000000, kRamSize = 20 * 1024;
// One past the last RAM byte: 20 * 1024 is 0x5000. The stack pointer is lowered before a push
// stores, so the first word lands at 0x20004FFC, and in_ram() is false for this address itself.
constexpr uint32_t kStackTop = 0x20005000;
constexpr uint32_t kMinStack = 256;
// Words 0 to 66, which is 268 bytes or 0x10C.
constexpr int kVectorWords = 67;

const fs::path kImageDir = TREKBOX_IMAGE_DIR;

// The end is exclusive here and in in_ram(), so a section's start address can be tested but its
// end address may fall just outside.
bool in_flash(uint32_t a) { return a >= kFlashBase && a < kFlashBase + kFlashSize; }
bool in_ram(uint32_t a) { return a >= kRamBase && a < kRamBase + kRamSize; }

// The image and main.o, read once. A missing image fails every test: nothing
// here may pass without having looked at one.
class Image : public testing::Test {
 protected:
  // Loads both files once for the suite. An exception is turned into a stored message, so that
  // SetUp can report it in each test.
  static void SetUpTestSuite() {
    try {
      elf_ = std::make_unique<ElfImage>(ElfImage::load(kImageDir / "trekbox.elf"));
      main_ = std::make_unique<ElfImage>(ElfImage::load(kImageDir / "main.o"));
    } catch (const std::exception& e) {
      // If main.o is the one that fails to load, elf_ is already set; SetUp therefore checks both
      // pointers.
      problem_ = std::string(e.what()) + " (build the arm preset first: cmake --preset arm && "
                 "cmake --build --preset arm)";
    }
  }
  static void TearDownTestSuite() {
    elf_.reset();
    main_.reset();
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, which is why elf() and main_o()
  // can dereference without a check.
  void SetUp() override {
    if (!elf_ || !main_) FAIL() << problem_;
  }

  const ElfImage& elf() const { return *elf_; }
  const ElfImage& main_o() const { return *main_; }

  // Empty if the image has no such section; the tests assert the size before they read words from
  // it.
  std::span<const uint8_t> vectors() const {
    const Section* s = elf().section(".isr_vector");
    return s ? elf().bytes(*s) : std::span<const uint8_t>{};
  }
  // The value a vector word must hold for the function `name`.
  uint32_t handler(const std::string& name) const {
    // The symbol's value is compared with the vector word unchanged, Thumb bit included. A missing
    // name, or one that is not a function, gives 0xFFFFFFFF, which callers treat as not found.
    const auto s = elf().symbol(name);
    return s && s->function ? s->value : 0xFFFFFFFFu;
  }
  // Unlike handler(), this accepts symbols that are not functions, as needed for linker script
  // symbols such as _estack.
  uint32_t symbol_value(const std::string& name) const {
    const auto s = elf().symbol(name);
    return s ? s->value : 0xFFFFFFFFu;
  }

 private:
  // Static because SetUpTestSuite has no fixture object, and GoogleTest creates a new one for each
  // test.
  static inline std::unique_ptr<ElfImage> elf_, main_;
  static inline std::string problem_;
};

// ---- Vector table ----

struct Entry {
  // Index into the table in words, not bytes: word 11 lies at offset 44.
  int word;
  const char* handler;  // nullptr: the word is 0
};

// Interrupt n sits at word 16 + n, so USART1 (37) is word 53 and USART2 (38) is word 54. Word 0 is
// the stack top, not a handler, and is checked in the first test.
constexpr Entry kSystemVectors[] = {
    {1, "Reset_Handler"},      {2, "NMI_Handler"},       {3, "HardFault_Handler"},
    {4, "MemManage_Handler"},  {5, "BusFault_Handler"},  {6, "UsageFault_Handler"},
    {7, nullptr},              {8, nullptr},             {9, nullptr},
    {10, nullptr},             {11, "SVC_Handler"},      {12, "DebugMon_Handler"},
    {13, nullptr},             {14, "PendSV_Handler"},   {15, "SysTick_Handler"},
    {16 + 37, "USART1_IRQHandler"}, {16 + 38, "USART2_IRQHandler"},
};

// Names of interrupts 0..42 as the weak aliases of the start-up code carry them.
constexpr const char* kIrqNames[43] = {
    "WWDG", "PVD", "TAMPER", "RTC", "FLASH", "RCC", "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4",
    "DMA1_Channel1", "DMA1_Channel2", "DMA1_Channel3", "DMA1_Channel4", "DMA1_Channel5",
    "DMA1_Channel6", "DMA1_Channel7", "ADC1_2", "USB_HP_CAN1_TX", "USB_LP_CAN1_RX0", "CAN1_RX1",
    "CAN1_SCE", "EXTI9_5", "TIM1_BRK", "TIM1_UP", "TIM1_TRG_COM", "TIM1_CC", "TIM2", "TIM3",
    "TIM4", "I2C1_EV", "I2C1_ER", "I2C2_EV", "I2C2_ER", "SPI1", "SPI2", "USART1", "USART2",
    "USART3", "EXTI15_10", "RTCAlarm", "USBWakeUp"};

TEST_F(Image, VectorTableOpensFlashWithTheStackTopAndTheBootWord) {
  const Section* table = elf().section(".isr_vector");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->address, kFlashBase);
  EXPECT_EQ(table->size, kVectorWords * 4u);
  for (const auto& s : elf().sections()) {
    // The table itself, sections that take no memory on the chip, those addressed in RAM and empty
    // ones have no bearing on what follows the table in flash.
    if (&s == table || !s.allocated || !in_flash(s.address) || s.size == 0) continue;
    EXPECT_GE(s.address, table->address + table->size) << s.name << " lies before the end of the table";
  }

  const auto words = vectors();
  ASSERT_EQ(words.size(), kVectorWords * 4u);
  // Checked against the constant and against the linker's symbol, so a change to just one of them
  // shows up.
  EXPECT_EQ(word_at(words, 0), kStackTop);
  EXPECT_EQ(word_at(words, 0), symbol_value("_estack"));
  // Interrupts 0 to 42 end at word 58; the words between them and the last one must be zero.
  for (int w = 59; w <= 65; ++w) EXPECT_EQ(word_at(words, w), 0u) << "word " << w;
  EXPECT_EQ(word_at(words, 66), 0xF108F85Fu);

  // What the flasher writes is the same table, at the start of the binary.
  std::ifstream bin(kImageDir / "trekbox.bin", std::ios::binary);
  // 268 bytes. A shorter file sets the stream's fail state, which the assertion below catches
  // before the comparison.
  std::vector<uint8_t> head(kVectorWords * 4);
  bin.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  ASSERT_TRUE(bin) << "trekbox.bin missing or short";
  EXPECT_TRUE(std::equal(head.begin(), head.end(), words.begin(), words.end()));
}

TEST_F(Image, SystemVectorsNameTheirOwnHandlers) {
  const auto words = vectors();
  ASSERT_EQ(words.size(), kVectorWords * 4u);
  const uint32_t fallback = handler("Default_Handler");
  // Without this check a missing Default_Handler would make the fallback 0xFFFFFFFF, and the
  // inequality below would hold for ordinary handlers without proving anything.
  ASSERT_NE(fallback, 0xFFFFFFFFu) << "no Default_Handler";
  for (const Entry& e : kSystemVectors) {
    const uint32_t word = word_at(words, e.word);
    if (!e.handler) {
      EXPECT_EQ(word, 0u) << "reserved word " << e.word;
      continue;
    }
    EXPECT_EQ(word, handler(e.handler)) << "word " << e.word << " is not " << e.handler;
    // A weak alias has the address of Default_Handler, so the equality above would hold for it as
    // well. This line and the binding check tell a real handler from an alias.
    EXPECT_NE(word, fallback) << e.handler << " fell back to Default_Handler";
    const auto s = elf().symbol(e.handler);
    ASSERT_TRUE(s) << e.handler;
    EXPECT_EQ(s->bind, Binding::kGlobal) << e.handler << " must be the firmware's own, not a weak default";
  }
}

TEST_F(Image, EveryOtherInterruptFallsBackToDefaultHandlerThroughAWeakAlias) {
  const auto words = vectors();
  ASSERT_EQ(words.size(), kVectorWords * 4u);
  const uint32_t fallback = handler("Default_Handler");
  for (int n = 0; n < 43; ++n) {
    // USART1 and USART2 have handlers of their own, which the previous test checks.
    if (n == 37 || n == 38) continue;
    const std::string name = std::string(kIrqNames[n]) + "_IRQHandler";
    // For n = 0 this compares word 16 with the fallback and then looks up WWDG_IRQHandler. The
    // symbol checks matter as well: they prove that the name exists and can be overridden by a
    // strong definition.
    EXPECT_EQ(word_at(words, 16 + n), fallback) << "interrupt " << n;
    const auto s = elf().symbol(name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->bind, Binding::kWeak) << name;
    EXPECT_EQ(s->value, fallback) << name;
  }
}

TEST_F(Image, EveryHandlerAddressIsThumbCodeInFlash) {
  const auto words = vectors();
  ASSERT_EQ(words.size(), kVectorWords * 4u);
  const Section* text = elf().section(".text");
  ASSERT_NE(text, nullptr);
  // Word 0 is an address in RAM and the words after 58 are no handlers, so both are left out. Zero
  // words are the reserved ones.
  for (int w = 1; w <= 58; ++w) {
    const uint32_t v = word_at(words, w);
    if (v == 0) continue;
    // A Cortex-M takes bit 0 of a vector as the Thumb state and faults if it is clear.
    EXPECT_EQ(v & 1u, 1u) << "word " << w << " lacks the Thumb bit";
    // The bit is not part of the address: 0x08000A21 means code at 0x08000A20. It is masked off
    // before the comparison with the section's bounds.
    EXPECT_GE(v & ~1u, text->address) << "word " << w;
    EXPECT_LT(v & ~1u, text->address + text->size) << "word " << w;
  }
}

// ---- Memory ----

TEST_F(Image, FlashAndRamFitTheChipWithTheStackReserve) {
  uint32_t flash_end = kFlashBase;
  uint32_t data = 0, bss = 0, reserve = 0;
  for (const auto& s : elf().sections()) {
    if (!s.allocated || s.size == 0) continue;
    EXPECT_TRUE(in_flash(s.address) || in_ram(s.address)) << s.name << " at " << std::hex << s.address;
    // The highest end address wins, so the order of the sections does not matter. The .data
    // section has a RAM address and is missed here; its size is added below. Code ending at
    // 0x08002000 with 0x18 bytes of data gives 0x2018 bytes of flash.
    if (in_flash(s.address)) flash_end = std::max(flash_end, s.address + s.size);
    if (s.name == ".data") data = s.size;
    if (s.name == ".bss") bss = s.size;
    if (s.name == "._user_heap_stack") reserve = s.size;
  }
  // The initialised data's image follows the code in flash; the binary holds
  // exactly flash's contents.
  const uint32_t flash_used = flash_end - kFlashBase + data;
  // Equality also catches stray sections or padding that would make the binary larger than the
  // sections account for.
  EXPECT_EQ(fs::file_size(kImageDir / "trekbox.bin"), flash_used);
  EXPECT_LE(flash_used, kFlashSize);

  EXPECT_GE(reserve, kMinStack);
  EXPECT_LE(data + bss + reserve, kRamSize);
  // The same margin taken from the linker's symbols: the distance from the end of bss to the top
  // of the stack.
  EXPECT_GE(symbol_value("_estack") - symbol_value("_ebss"), kMinStack);
  // Initialised data must come first in RAM.
  EXPECT_EQ(symbol_value("_sdata"), kRamBase);

  const auto sizes = size_of(kImageDir / "trekbox.elf");
  ASSERT_TRUE(sizes.has_value());
  // Our reader and the toolchain's size tool see the same sections.
  uint32_t text = 0, written = 0, zeroed = 0;
  // The order of the two conditions matters: a section without file contents counts as bss even if
  // it is writable. Read-only sections, constants included, count as text. The zeroed total goes
  // by this property and not by name, so it may exceed the bss figure above.
  for (const auto& s : elf().sections()) {
    if (!s.allocated) continue;
    (!s.has_bits ? zeroed : s.writable ? written : text) += s.size;
  }
  EXPECT_EQ(text, sizes->text);
  EXPECT_EQ(written, sizes->data);
  EXPECT_EQ(zeroed, sizes->bss);
  std::cout << "trekbox.elf: text " << sizes->text << ", data " << sizes->data << ", bss "
            << sizes->bss << " bytes (flash " << flash_used << " of " << kFlashSize << ", RAM "
            << data + bss + reserve << " of " << kRamSize << " with " << reserve
            << " reserved for the stack)\n";
  // Puts the sizes into GoogleTest's report as properties of this test.
  RecordProperty("text", std::to_string(sizes->text));
  RecordProperty("data", std::to_string(sizes->data));
  RecordProperty("bss", std::to_string(sizes->bss));
}

TEST_F(Image, LibraryPrescalerTablesAreInitialisedData) {
  const Section* data = elf().section(".data");
  ASSERT_NE(data, nullptr);
  // Both tables must lie wholly inside .data. A constant table would stay in flash and a zeroed
  // one would go to .bss, and either would fail the range check.
  for (auto [name, size] : {std::pair{"APBAHBPrescTable", 16u}, std::pair{"ADCPrescTable", 4u}}) {
    const auto s = elf().symbol(name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->size, size) << name;
    EXPECT_GE(s->value, data->address) << name << " is not copied to RAM at start-up";
    // The end address is exclusive, so a table that finishes exactly at the end of .data still
    // passes.
    EXPECT_LE(s->value + s->size, data->address + data->size) << name;
  }
}

// The stack reserve is enforced by the link itself.
TEST(LinkerScript, RefusesALinkThatLeavesLessThan256BytesOfStack) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("trekbox-ld-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    uint32_t bss;
    bool links;
  };
  // One case on each side of the limit: 20480 - 256 = 20224 bytes of bss leave exactly 256 for the
  // stack and link; 20232 leave 248 and must not.
  for (const Case c : {Case{kRamSize - kMinStack, true}, Case{kRamSize - kMinStack + 8, false}}) {
    const fs::path src = dir / "probe.c";
    // The stream is a temporary, so the source is written out and closed at the end of this
    // statement, before the compiler runs.
    std::ofstream(src) << "unsigned char probe_bss[" << c.bss
                       << "];\nvoid Reset_Handler(void) { for (;;) probe_bss[0]++; }\n";
    // The redirection brings the linker's error text into the captured output, where the check
    // below looks for it.
    const std::string cmd = std::string(TREKBOX_ARM_GCC) +
                            " -mcpu=cortex-m3 -mthumb -nostdlib -nostartfiles -T '" +
                            TREKBOX_LINKER_SCRIPT + "' -o '" + (dir / "probe.elf").string() + "' '" +
                            src.string() + "' 2>&1";
    const auto r = run_command(cmd);
    if (c.links) {
      EXPECT_EQ(r.status, 0) << c.bss << " bytes of bss should link:\n" << r.out;
    } else {
      EXPECT_NE(r.status, 0) << c.bss << " bytes of bss should not link";
      // A failure for some other reason, such as a wrong option, must not pass for a refusal: the
      // message has to mention the limit.
      EXPECT_NE(r.out.find("256 bytes"), std::string::npos) << r.out;
    }
  }
  // Reached after failed checks too, since the EXPECT macros do not leave the test.
  fs::remove_all(dir);
}

// ---- What the image contains ----

TEST_F(Image, NoHeapFormattingOrExceptionMachineryIsLinked) {
  const char* exact[] = {"malloc", "free", "calloc", "realloc", "_malloc_r", "_free_r", "_sbrk",
                         "_sbrk_r", "abort", "printf", "sprintf", "snprintf", "vsnprintf",
                         "vfprintf", "fprintf", "puts", "iprintf", "siprintf"};
  // Families of names, matched by their beginning: "__cxa_" covers __cxa_throw as well as
  // __cxa_atexit. The list above is compared as whole names, so a longer name that merely starts
  // with "free" is no hit.
  const char* prefixes[] = {"__cxa_", "_Unwind_", "__gxx_personality", "__aeabi_unwind_cpp_pr",
                            "_printf_", "_svfprintf", "_vfprintf", "__sfvwrite"};
  for (const auto& s : elf().symbols()) {
    for (const char* name : exact) EXPECT_NE(s.name, name) << "linked: " << s.name;
    // rfind with position 0 looks at the start of the name alone: it returns 0 for a prefix and
    // npos otherwise.
    for (const char* p : prefixes) EXPECT_NE(s.name.rfind(p, 0), 0u) << "linked: " << s.name;
  }
  // The linker may leave out an unused section or keep it empty; both are accepted.
  const Section* extab = elf().section(".ARM.extab");
  EXPECT_TRUE(extab == nullptr || extab->size == 0) << "unwind tables linked";
  // Nothing is constructed at run time: the C run-time's initialiser pass has
  // nothing to call (a dynamically initialised table or global would be here).
  for (const char* name : {".preinit_array", ".init_array"}) {
    const Section* s = elf().section(name);
    // An initialiser is a four-byte pointer, so a size of 8 is reported as 2.
    EXPECT_TRUE(s == nullptr || s->size == 0) << name << " holds " << (s ? s->size / 4 : 0) << " initialisers";
  }
}

// The firmware's own names, as the platform and the modules give them.
constexpr const char* kFirmwareFunctions[] = {
    "main", "Configuration_RCC", "Configuration_GPIO", "Configuration_UART",
    "Configuration_Interrupts", "SystemInit", "Reset_Handler", "Default_Handler",
    "__assert_func", "__assert", "Output_UpdateFromFix", "USART1_IRQHandler",
    "USART2_IRQHandler", "PCD8544_INIT", "PCD8544_Write", "PCD8544_WriteData", "PCD8544_WriteCmd",
    "PCD8544_LCDxPos", "PCD8544_LCDyPos", "PCD8544_LCDClear", "PCD8544_LCDWriteSign",
    "PCD8544_LCDWriteText", "PCD8544_LCDWrite",
    // the peripheral library the firmware calls
    "RCC_DeInit", "RCC_HSEConfig", "RCC_WaitForHSEStartUp", "RCC_HCLKConfig", "RCC_PCLK1Config",
    "RCC_PCLK2Config", "RCC_PLLConfig", "RCC_PLLCmd", "RCC_SYSCLKConfig", "RCC_GetFlagStatus",
    "RCC_APB1PeriphClockCmd", "RCC_APB2PeriphClockCmd", "RCC_GetClocksFreq", "FLASH_SetLatency",
    "FLASH_PrefetchBufferCmd", "GPIO_Init", "GPIO_SetBits", "GPIO_ResetBits", "USART_Init",
    "USART_Cmd", "USART_ITConfig", "USART_GetITStatus", "USART_ReceiveData", "USART_SendData",
    "NVIC_Init"};
// Variables that must have an address in RAM; a table made constant would move to flash and fail
// the test below.
constexpr const char* kFirmwareData[] = {
    "RxBuffer", "RxCounter", "RxBufferRMC", "RxBufferVTG", "OutputPre", "OutputInner",
    "OutputPost", "OutputState", "OutputLicznik", "InputBuffer", "temp", "PCD8544_LCD",
    "PCD8544_SIGNS"};

TEST_F(Image, FirmwareSymbolsArePresentUnderTheirNames) {
  for (const char* name : kFirmwareFunctions) {
    const auto s = elf().symbol(name);
    ASSERT_TRUE(s) << name << " is not in the image";
    EXPECT_TRUE(s->function) << name;
    // Weak is accepted as well as global; a static function is not.
    EXPECT_NE(s->bind, Binding::kLocal) << name;
  }
  for (const char* name : kFirmwareData) {
    const auto s = elf().symbol(name);
    ASSERT_TRUE(s) << name << " is not in the image";
    EXPECT_EQ(s->type, SymbolType::kObject) << name;
    EXPECT_TRUE(in_ram(s->value)) << name;
  }
  // The assertion hooks replace the C library's under their C names.
  for (const char* name : {"__assert_func", "__assert"}) {
    // An empty list would pass this loop, but both names are also in kFirmwareFunctions, so their
    // presence has been asserted above.
    for (const Symbol* s : elf().symbols_named(name)) EXPECT_TRUE(s->defined) << name;
  }
}

// ---- main.o ----

TEST_F(Image, MainObjectIsTheMainModuleAloneWithItsReferencesOpen) {
  // A relocatable object, not a linked file, is what can still have open references.
  EXPECT_EQ(main_o().type(), FileType::kRelocatable);
  auto defined = [&](const std::string& name) {
    const auto s = main_o().symbol(name);
    // A local symbol does not count, because other modules could not link to it.
    return s && s->bind != Binding::kLocal;
  };
  auto undefined = [&](const std::string& name) {
    const auto all = main_o().symbols_named(name);
    // std::all_of is true for an empty range, so a name that main.o does not mention has to be
    // ruled out first.
    return !all.empty() && std::all_of(all.begin(), all.end(),
                                       [](const Symbol* s) { return !s->defined; });
  };
  for (const char* name : {"main", "Configuration_RCC", "Configuration_GPIO", "Configuration_UART",
                           "Configuration_Interrupts", "__assert_func", "__assert",
                           "Output_UpdateFromFix", "OutputPre", "OutputInner", "OutputPost"})
    EXPECT_TRUE(defined(name)) << name << " should be defined in main.o";
  // Calls into the library and the other modules stay unresolved.
  for (const char* name : {"RCC_DeInit", "RCC_WaitForHSEStartUp", "GPIO_Init", "USART_Init",
                           "USART_ITConfig", "NVIC_Init", "PCD8544_INIT"})
    EXPECT_TRUE(undefined(name)) << name << " should be an open reference of main.o";
  for (const char* name : {"RCC_DeInit", "GPIO_Init", "USART_Init", "SystemInit", "Reset_Handler",
                           "USART2_IRQHandler", "PCD8544_Write"})
    EXPECT_FALSE(defined(name)) << name << " does not belong to the main module";
}

TEST_F(Image, ImageLinksThatVeryMainObject) {
  std::ifstream map(kImageDir / "trekbox.map");
  ASSERT_TRUE(map) << "trekbox.map missing";
  // Both sides are made canonical, so that different spellings of one path compare equal.
  const fs::path main_path = fs::weakly_canonical(kImageDir / "main.o");
  // The map names inputs relative to the folder the link ran in.
  auto is_main_o = [&](const std::string& line) {
    // The object's path is the last word of the line. With no blank in the line the whole of it is
    // taken, and an empty line gives an empty path, which does not match.
    const auto at = line.find_last_of(" \t");
    const fs::path p = line.substr(at == std::string::npos ? 0 : at + 1);
    // Joining an absolute path to kImageDir yields that path itself, so absolute and relative
    // inputs both resolve. The file name is tested first, which spares other lines the file system
    // lookup.
    return p.filename() == "main.o" && fs::weakly_canonical(kImageDir / p) == main_path;
  };
  bool loaded = false, main_from_it = false;
  std::string current_input;  // the object the input section being listed comes from
  // Two things are sought in one pass: a LOAD line for main.o, and the symbol main listed under an
  // input section from it. The second depends on order, as the map prints an input section before
  // its symbols.
  for (std::string line; std::getline(map, line);) {
    if (line.rfind("LOAD ", 0) == 0 && is_main_o(line)) loaded = true;
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    // Counting from the end handles a long section name that the linker puts on a line of its own.
    // After ".text.main 0x08001234 0x56 main.o" the line "0x08001234 main" is credited to main.o.
    if (w.size() >= 3 && w[w.size() - 3].rfind("0x", 0) == 0 && w[w.size() - 2].rfind("0x", 0) == 0)
      current_input = line;  // "[.section] 0xADDR 0xSIZE object"
    else if (w.size() == 2 && w[0].rfind("0x", 0) == 0 && w[1] == "main")
      main_from_it = is_main_o(current_input);
  }
  // Being an input is not enough, since main could still come from another object; the next check
  // settles that.
  EXPECT_TRUE(loaded) << main_path << " is not an input of the link";
  EXPECT_TRUE(main_from_it) << "main does not come from " << main_path;
}

}  // namespace
}  // namespace trekbox::test
