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


class LineRows(unittest.TestCase):
    TEXT = 0x71241000

    def rows(self, listing):
        return vosk_map.line_rows(io.StringIO(listing), self.TEXT, 0x1000)

    def test_the_last_row_at_an_address_counts_and_a_sequence_end_voids_its_own_rows(self):
        listing = (
            "a.cpp:\n"
            "File name                            Line number    Starting address    View    Stmt\n"
            "a.cpp                                         10          0x71241000               x\n"
            "a.cpp                                         11          0x71241000       1       x\n"
            "basic_string.tcc                             140          0x71241010        \n"
            "basic_string.tcc                             140          0x71241021        \n"
            "basic_string.tcc                               -          0x71241021\n"
            "\n"
            "b.cpp                                         20          0x71241030               x\n"
            "b.cpp                                         21          0x71241038        \n"
            "b.cpp                                          -          0x71241040\n"
            "c.cpp                                         30          0x71241040               x\n"
            "c.cpp                                          -          0x71241048\n"
            "d.cpp                                         40          0x71243000               x\n")  # past the code
        self.assertEqual(self.rows(listing),
                         {0x0: 11, 0x10: 140, 0x21: 0, 0x30: 20, 0x38: 21, 0x40: 30, 0x48: 0})

    def test_inlined_code_takes_the_line_of_its_outermost_call(self):
        rows = {0x0: 10, 0x4: 285, 0x8: 120, 0xC: 12, 0x10: 13}
        calls = [(0x4, 0xC, 11)]  # lines 285 and 120 are those of routines inlined at line 11
        self.assertEqual(vosk_map.own_lines(rows, calls), [(0x0, 10), (0x4, 11), (0xC, 12), (0x10, 13)])


if __name__ == "__main__":
    unittest.main()
