// A stand-in for the foreign C++ runtime library ("cc3260mt.dll") that a host
// process may have loaded: the exports the crash reporter looks up, with the
// code shapes its hooks expect, and the runtime's thrown-block layout and
// exception code. Written in assembly, since the shapes are byte-exact:
//
// - "_malloc", "_memcpy": allocation (process heap) and copy, cdecl.
// - AllocBlock(size): the allocation routine of thrown blocks; its first
//   branch is a relative call of "_malloc".
// - "@_ThrowExceptionLDTC$qpvt1t1t1uiuiuipuct1"(size, value, is object): the
//   throw routine; it makes one call, of ThrowInner(size, value, is object,
//   throw address), which allocates the block through AllocBlock(82 + size),
//   stores the size at 16, the flag at 68 and the value from 82, and raises
//   0x0EEFFACE (pushed right before a relative call of the RaiseException
//   import stub) with the arguments {0, throw address, block}.
// - "____ExceptionHandler": the runtime's exception handler. Its first load
//   after a call is "mov eax, [eax+disp32]" (the current block through the
//   per-thread data routine); it calls CopyBlock(record, block, 0, 0) (which
//   allocates through AllocBlock and copies with "_memcpy") and
//   HandleBlock(record, copy, info, 0, 0, 0) (which makes the copy the
//   thread's current block and allocates through AllocBlock); info holds 8
//   at 16 and the throw address less 4 at 20. Then it resumes its frame's
//   catch.
// - "___terminatePTR": the terminate-handler variable; its first handler
//   ends the process with exit code 3.
// Test exports: StandinCatch(size, value, is object) throws inside a frame
// whose handler is the runtime's and answers the thread's current block
// afterwards (0 when nothing was thrown); StandinThrowSite is the throw
// address that catch passes; StandinCurrentBlock answers the current block;
// StandinTerminate calls the terminate handler. The per-thread data is one
// block for the process.
__asm__(R"(
    .intel_syntax noprefix
    .globl _sm_td, _sm_terminate, _sm_malloc, _sm_memcpy, _sm_Throw, _sm_Handler, _sm_Catch
    .globl _sm_ThrowSite, _sm_CurrentBlock, _sm_Terminate

    .data
    .balign 4
_sm_td:
    .space 32
_sm_terminate:
    .long _sm_DefaultTerminate

    .text
    .balign 16
_sm_malloc:
    call dword ptr [__imp__GetProcessHeap@0]
    push dword ptr [esp+4]
    push 0
    push eax
    call dword ptr [__imp__HeapAlloc@12]
    ret

    .balign 16
_sm_memcpy:
    push esi
    push edi
    mov edi, dword ptr [esp+12]
    mov esi, dword ptr [esp+16]
    mov ecx, dword ptr [esp+20]
    mov eax, edi
    rep movsb
    pop edi
    pop esi
    ret

    .balign 16
_sm_AllocBlock:
    push dword ptr [esp+4]
    call _sm_malloc
    add esp, 4
    ret

    .balign 16
_sm_GetThreadData:
    mov eax, OFFSET _sm_td
    ret

    .balign 16
_sm_RaiseStub:
    jmp dword ptr [__imp__RaiseException@16]

    .balign 16
_sm_Throw:
    push ebp
    mov ebp, esp
    push dword ptr [ebp+4]
    push dword ptr [ebp+16]
    push dword ptr [ebp+12]
    push dword ptr [ebp+8]
    call _sm_ThrowInner
    add esp, 16
    pop ebp
    ret

    .balign 16
_sm_ThrowInner:
    push ebp
    mov ebp, esp
    push ebx
    sub esp, 12
    mov eax, dword ptr [ebp+8]
    add eax, 82
    push eax
    call _sm_AllocBlock
    add esp, 4
    mov ebx, eax
    test ebx, ebx
    jz 1f
    mov eax, dword ptr [ebp+8]
    mov dword ptr [ebx+16], eax
    mov al, byte ptr [ebp+16]
    mov byte ptr [ebx+68], al
    push dword ptr [ebp+8]
    push dword ptr [ebp+12]
    lea eax, [ebx+82]
    push eax
    call _sm_memcpy
    add esp, 12
    mov dword ptr [esp], 0
    mov eax, dword ptr [ebp+20]
    mov dword ptr [esp+4], eax
    mov dword ptr [esp+8], ebx
    mov eax, esp
    push eax
    push 3
    push 1
    push 0x0EEFFACE
    call _sm_RaiseStub
1:
    add esp, 12
    pop ebx
    pop ebp
    ret

    .balign 16
_sm_CopyBlock:
    push ebp
    mov ebp, esp
    push ebx
    push esi
    mov esi, dword ptr [ebp+12]
    mov eax, dword ptr [esi+16]
    add eax, 82
    push eax
    call _sm_AllocBlock
    add esp, 4
    mov ebx, eax
    test ebx, ebx
    jz 1f
    mov eax, dword ptr [esi+16]
    add eax, 82
    push eax
    push esi
    push ebx
    call _sm_memcpy
    add esp, 12
1:
    mov eax, ebx
    pop esi
    pop ebx
    pop ebp
    ret

    .balign 16
_sm_HandleBlock:
    push ebp
    mov ebp, esp
    call _sm_GetThreadData
    mov ecx, dword ptr [ebp+12]
    mov dword ptr [eax+16], ecx
    push 16
    call _sm_AllocBlock
    add esp, 4
    push eax
    call _sm_GetThreadData
    pop ecx
    mov dword ptr [eax+20], ecx
    mov eax, 1
    pop ebp
    ret

    .balign 16
_sm_Handler:
    push ebp
    mov ebp, esp
    push ebx
    push esi
    push edi
    mov ebx, dword ptr [ebp+8]
    test dword ptr [ebx+4], 6
    jnz 9f
    cmp dword ptr [ebx], 0x0EEFFACE
    jne 9f
    call _sm_GetThreadData
    .byte 0x8B, 0x80, 0x10, 0x00, 0x00, 0x00
    mov esi, eax
    push 0
    push 0
    push dword ptr [ebx+28]
    push ebx
    call _sm_CopyBlock
    add esp, 16
    mov edi, eax
    mov eax, dword ptr [ebp+12]
    lea ecx, [eax+20]
    mov dword ptr [ecx+16], 8
    mov edx, dword ptr [ebx+24]
    sub edx, 4
    mov dword ptr [ecx+20], edx
    push 0
    push 0
    push 0
    push ecx
    push edi
    push ebx
    call _sm_HandleBlock
    add esp, 24
    mov eax, dword ptr [ebp+12]
    mov ecx, dword ptr [eax]
    mov dword ptr fs:[0], ecx
    mov esp, dword ptr [eax+8]
    mov ebp, dword ptr [eax+12]
    jmp dword ptr [eax+16]
9:
    mov eax, 1
    pop edi
    pop esi
    pop ebx
    pop ebp
    ret

    .balign 16
_sm_Catch:
    push ebp
    mov ebp, esp
    push ebx
    push esi
    push edi
    sub esp, 44
    mov eax, dword ptr fs:[0]
    mov dword ptr [esp], eax
    mov dword ptr [esp+4], OFFSET _sm_Handler
    mov dword ptr [esp+8], esp
    mov dword ptr [esp+12], ebp
    mov dword ptr [esp+16], OFFSET 2f
    mov dword ptr fs:[0], esp
    push dword ptr [ebp+16]
    push dword ptr [ebp+12]
    push dword ptr [ebp+8]
    call _sm_Throw
_sm_ThrowSite:
    add esp, 12
    mov eax, dword ptr [esp]
    mov dword ptr fs:[0], eax
    xor eax, eax
    jmp 3f
2:
    call _sm_GetThreadData
    mov eax, dword ptr [eax+16]
3:
    add esp, 44
    pop edi
    pop esi
    pop ebx
    pop ebp
    ret

    .balign 16
_sm_CurrentBlock:
    call _sm_GetThreadData
    mov eax, dword ptr [eax+16]
    ret

    .balign 16
_sm_Terminate:
    mov eax, dword ptr [_sm_terminate]
    call eax
    ret

    .balign 16
_sm_DefaultTerminate:
    push 3
    call dword ptr [__imp__ExitProcess@4]

    .att_syntax prefix
)");
