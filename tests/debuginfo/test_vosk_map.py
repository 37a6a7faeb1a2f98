"""The map writer's routine names and line rows (tools/debuginfo/vosk_map.py).
Its lines as a whole are held against addr2line by test_crashreport
(test_debuginfo_lines.cpp) on Launcher.dll's map."""

import io
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "debuginfo"))
import vosk_map  # noqa: E402

STRING = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
STRING_NAME = "std::__cxx11::basic_string<char,std::char_traits<char>,std::allocator<char>>"


class RoutineNames(unittest.TestCase):
    def test_demangled_names(self):
        cases = [
            # Operators with template arguments, behind a return type.
            (f"{STRING} std::operator+<char, std::char_traits<char>, std::allocator<char> >({STRING} const&, char const*)",
             "std::operator+<char,std::char_traits<char>,std::allocator<char>>"),
            ("bool __gnu_cxx::operator==<char const*, std::string>(__gnu_cxx::__normal_iterator<char const*, "
             "std::string> const&, __gnu_cxx::__normal_iterator<char const*, std::string> const&)",
             "__gnu_cxx::operator==<char_const*,std::string>"),
            ("std::ostream& std::operator<< <std::char_traits<char> >(std::ostream&, char const*)",
             "std::operator<<_<std::char_traits<char>>"),
            ("bool operator< <int>(X<int> const&, X<int> const&)", "operator<_<int>"),
            ("xml::TXmlLines::Iterator::operator++()", "xml::TXmlLines::Iterator::operator++"),
            ("A::operator>>=(int)", "A::operator>>="),
            ("A::operator->() const", "A::operator->"),
            ("operator new[](unsigned int)", "operator_new[]"),
            ("operator delete(void*, unsigned int)", "operator_delete"),
            ("int X::operator()<int>(int) const", "X::operator()<int>"),
            # Conversions.
            ("A::operator bool() const", "A::operator_bool"),
            ("std::__exception_ptr::exception_ptr::operator void (std::__exception_ptr::exception_ptr::*)()() const",
             "std::__exception_ptr::exception_ptr::operator_void_(std::__exception_ptr::exception_ptr::*)()"),
            # Thunks say so.
            ("non-virtual thunk to TzrUpgradLauncher::GetSelf()", "non-virtual_thunk_to_TzrUpgradLauncher::GetSelf"),
            ("virtual thunk to B::f(int)", "virtual_thunk_to_B::f"),
            ("covariant return thunk to C::Clone() const", "covariant_return_thunk_to_C::Clone"),
            # Parts and copies GCC makes are named after their routine.
            ("pthread_once.cold", "pthread_once"),
            ("_pthread_once_raw.constprop.0.isra.0.cold", "_pthread_once_raw"),
            ("xml::Parse(char const*) [clone .cold]", "xml::Parse"),
            (f"{STRING}::operator=({STRING}&&) [clone .isra.0]", f"{STRING_NAME}::operator="),
            # Local entities, lambdas and what encloses them.
            ("TzrCmdLine::UpdateProtocolAssociation(std::string const&)::{lambda(int)#1}::operator()(int) const",
             "TzrCmdLine::UpdateProtocolAssociation::{lambda#1}::operator()"),
            ("rtl::GuardCallback<(anonymous namespace)::HandOffWindowProc(HWND__*, unsigned int, unsigned int, long)"
             "::{lambda()#1}>(long)::{lambda(void*)#1}::_FUN(void*)",
             "rtl::GuardCallback<{anonymous}::HandOffWindowProc::{lambda#1}>::{lambda#1}::_FUN"),
            ("std::_Function_handler<void (webtransfer::TWebTransfer*, int), TzrUpdate::TzrUpdate(int)::{lambda("
             "webtransfer::TWebTransfer*, int)#2}>::_M_invoke(std::_Any_data const&, webtransfer::TWebTransfer*&&, int&&)",
             "std::_Function_handler<void_(webtransfer::TWebTransfer*,int),TzrUpdate::TzrUpdate::{lambda#2}>::_M_invoke"),
            # Tags, stdcall suffixes and plain names stay.
            ("TzrUpgradLauncher::DoGetProductName[abi:cxx11]()", "TzrUpgradLauncher::DoGetProductName[abi:cxx11]"),
            ("(anonymous namespace)::CancelThunk(void*)@4", "{anonymous}::CancelThunk@4"),
            ("main", "main"),
        ]
        for demangled, expected in cases:
            with self.subTest(demangled):
                self.assertEqual(vosk_map.readable_name(demangled), expected)


class SectionPublics(unittest.TestCase):
    """Routines without a symbol of their own are named after the routine
    their section is named after; a cold piece after its routine."""

    def test_routines_and_cold_pieces_without_symbols(self):
        sections = [
            (0x00, 0x40, ".text", "main.o"),
            (0x40, 0x10, ".text$execute_native_thread_routine", "libstdc++.a(thread.o)"),
            (0x50, 0x20, ".text.unlikely._ZN9__gnu_cxx27__verbose_terminate_handlerEv", "libstdc++.a(vterminate.o)"),
            (0x70, 0x08, ".text.unlikely.__gxx_personality_v0", "libstdc++.a(eh_personality.o)"),
            (0x78, 0x08, ".text$_ZN6Ledger3sumEv", "ledger.o"),
        ]
        pubs = [(0x00, "main"), (0x70, "__gxx_personality_v0"), (0x78, "Ledger::sum")]
        self.assertEqual(vosk_map.section_publics(sections, pubs, "i686-w64-mingw32-objdump",
                                                  "i686-w64-mingw32-c++filt", "unused.exe", 0x401000),
                         [(0x40, "execute_native_thread_routine"), (0x50, "__gnu_cxx::__verbose_terminate_handler")])


class LineRows(unittest.TestCase):
    TEXT = 0x71241000
    Row = vosk_map.Row

    def rows(self, listing):
        return vosk_map.line_rows(io.StringIO(listing), self.TEXT, 0x1000)

    def test_the_last_row_at_an_address_counts_and_a_sequence_end_voids_its_own_rows(self):
        listing = (
            "a.cpp:\n"
            "File name                            Line number    Starting address    View    Stmt\n"
            "a.cpp                                         10          0x71241000               x\n"
            "a.cpp                                         11          0x71241000       1       x\n"
            "\n"
            "/usr/include/c++/12/bits/basic_string.tcc:\n"
            "basic_string.tcc                             140          0x71241010        \n"
            "basic_string.tcc                             140          0x71241021        \n"
            "basic_string.tcc                               -          0x71241021\n"
            "\n"
            "CU: ./src/b.cpp:\n"
            "File name                            Line number    Starting address    View    Stmt\n"
            "b.cpp                                         20          0x71241030               x\n"
            "b.cpp                                         21          0x71241038        \n"
            "b.cpp                                          -          0x71241040\n"
            "c.cpp                                         30          0x71241040               x\n"
            "c.cpp                                          -          0x71241048\n"
            "d.cpp                                         40          0x71243000               x\n")  # past the code
        Row = self.Row
        self.assertEqual(self.rows(listing),
                         {0x0: Row(11, "a.cpp", "a.cpp"), 0x10: Row(140, "basic_string.tcc", "a.cpp"), 0x21: Row(0),
                          0x30: Row(20, "b.cpp", "b.cpp"), 0x38: Row(21, "b.cpp", "b.cpp"),
                          0x40: Row(30, "c.cpp", "b.cpp"), 0x48: Row(0)})

    def test_inlined_code_takes_the_line_and_file_of_its_outermost_call(self):
        Row = self.Row
        rows = {0x0: Row(10, "a.cpp", "a.cpp"), 0x4: Row(285, "vector.tcc", "a.cpp"),
                0x8: Row(120, "stl_algo.h", "a.cpp"), 0xC: Row(12, "a.cpp", "a.cpp"), 0x10: Row(13, "a.cpp", "a.cpp"),
                0x14: Row(0)}
        calls = [(0x4, 0xC, 11, "a.cpp")]  # lines 285 and 120 are those of routines inlined at line 11
        self.assertEqual(vosk_map.own_lines(rows, calls),
                         [(0x0, 10, "a.cpp"), (0x4, 11, "a.cpp"), (0xC, 12, "a.cpp"), (0x10, 13, "a.cpp"),
                          (0x14, 0, None)])


class SourceUnits(unittest.TestCase):
    """Units are named after the source files of their code, and header code
    is a unit of its own."""

    def test_units_are_source_files_and_header_code_is_filed_under_the_header(self):
        Row = vosk_map.Row
        rows = {
            # A source compiled and linked in one command: its object had a temporary name.
            0x00: Row(5, "orders.cpp", "orders.cpp"),
            0x08: Row(2000, "basic_string.h", "orders.cpp"),  # inlined at line 6
            0x0C: Row(2001, "char_traits.h", "orders.cpp"),   # inside that call too
            0x20: Row(634, "basic_string.h", "orders.cpp"),   # out-of-line code of the header
            0x30: Row(9, "orders.cpp", "orders.cpp"),
            # A section of template code only, in an object named after its source.
            0x40: Row(100, "vector.tcc", "Exports.cpp"),
            0x50: Row(0),
        }
        calls = [(0x08, 0x10, 6, "orders.cpp")]
        lines = vosk_map.own_lines(rows, calls)
        self.assertEqual(lines, [(0x00, 5, "orders.cpp"), (0x08, 6, "orders.cpp"), (0x20, 634, "basic_string.h"),
                                 (0x30, 9, "orders.cpp"), (0x40, 100, "vector.tcc"), (0x50, 0, None)])
        units = [(0x00, 0x40, "ccquxEjP"), (0x40, 0x20, "Exports.cpp"), (0x60, 0x10, "crt2")]
        self.assertEqual(vosk_map.source_units(units, rows, lines),
                         [(0x00, 0x20, "orders.cpp"), (0x20, 0x10, "basic_string.h"), (0x30, 0x10, "orders.cpp"),
                          (0x40, 0x20, "vector.tcc"), (0x60, 0x10, "crt2")])


    def test_a_unit_whose_first_row_repeats_the_row_before_it_keeps_it(self):
        # Two routines of one line of a header (a lambda of call_once and its
        # function-pointer thunk), each in a code section of its own, in an
        # object compiled from another source.
        Row = vosk_map.Row
        rows = {0x00: Row(788, "mutex", "app.cpp"), 0x10: Row(788, "mutex", "app.cpp"), 0x22: Row(0)}
        lines = vosk_map.own_lines(rows, [], [0x00, 0x10])
        self.assertEqual(lines, [(0x00, 788, "mutex"), (0x10, 788, "mutex"), (0x22, 0, None)])
        units = [(0x00, 0x10, "app"), (0x10, 0x14, "app")]
        self.assertEqual(vosk_map.source_units(units, rows, lines), [(0x00, 0x10, "mutex"), (0x10, 0x14, "mutex")])

if __name__ == "__main__":
    unittest.main()
