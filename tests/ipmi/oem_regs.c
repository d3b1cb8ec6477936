/* ipmi_sim module: a 16-bit register file per controller behind OEM read/write commands. */
/*
 * Options (space separated): netfn=N rd=C wr=C follow=LO:HI:STEP:OFF
 *   read  request [addr_lo addr_hi]                 -> [cc val_lo val_hi]
 *   write request [addr_lo addr_hi val_lo val_hi]   -> [cc]
 *   follow: a write to LO, LO+STEP, ... HI also stores the value at +OFF, so a fan's speed
 *   register reports its reference at once.
 * Console commands:
 *   oem_reg_set MC ADDR VAL   store without follow (speed can differ from reference)
 *   oem_reg_get MC ADDR       print the value in decimal
 *   oem_reg_cc MC CC          answer every OEM command on MC with CC (0 ends the fault)
 */
#include <OpenIPMI/mcserv.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Keeps a 16-bit register file for each simulated controller and answers OEM IPMI requests from
   it. Init parses the options into globals and then registers one handler for both OEM commands,
   plus three console commands. Handler and console commands alike reach the registers through
   regs_of(), keyed by the controller's IPMB address. The console commands go straight to that
   state, past the follow rule and a forced completion code, so a test can arrange what a request
   could not. */
#define REG_COUNT 65536u

struct mc_regs
{
    uint16_t* regs;
    unsigned char fail_cc;
};

static sys_data_t* g_sys;
static struct mc_regs g_mcs[IPMI_MAX_MCS];
static unsigned int g_netfn = 0x30, g_rd = 0x20, g_wr = 0x21;
/* LO above HI turns following off, which is the state without a follow option. */
static unsigned int g_follow_lo = 1, g_follow_hi = 0, g_follow_step = 1, g_follow_off = 0;

static struct mc_regs* regs_of(unsigned char ipmb)
{
    /* The file is allocated and zeroed on a controller's first use, so unwritten registers read 0.
       A failed calloc leaves regs null and is tried again on the next call. */
    struct mc_regs* m = &g_mcs[ipmb];
    if (!m->regs)
        m->regs = calloc(REG_COUNT, sizeof(uint16_t));
    return m->regs ? m : NULL;
}

static int is_follow(unsigned int addr)
{
    if (g_follow_hi < g_follow_lo || addr < g_follow_lo || addr > g_follow_hi)
        return 0;
    /* Steps count from LO, not from 0: with follow=0x11:0x15:2:0x100, 0x13 matches (2 % 2 == 0)
       and 0x12 does not (1 % 2 == 1). */
    return (addr - g_follow_lo) % g_follow_step == 0;
}

static void handle_oem(lmc_data_t* mc, msg_t* msg, unsigned char* rdata, unsigned int* rdata_len,
                       void* cb_data)
{
    (void)cb_data;
    struct mc_regs* m = regs_of(g_sys->mc_get_ipmb(mc));
    if (!m)
    {
        rdata[0] = 0xff;
        *rdata_len = 1;
        return;
    }
    /* Checked before command and length, so while a fault is set no request reads or changes a
       register. */
    if (m->fail_cc)
    {
        rdata[0] = m->fail_cc;
        *rdata_len = 1;
        return;
    }
    if (msg->cmd == g_rd)
    {
        if (msg->len != 2)
        {
            /* IPMI's completion code for a request of the wrong data length. */
            rdata[0] = 0xc7;
            *rdata_len = 1;
            return;
        }
        /* Low byte first: 0x34 0x12 is address 0x1234. Two bytes reach 0xffff at most, so the
           index stays below REG_COUNT. */
        unsigned int addr = msg->data[0] | (msg->data[1] << 8);
        rdata[0] = 0;
        rdata[1] = m->regs[addr] & 0xff;
        rdata[2] = m->regs[addr] >> 8;
        *rdata_len = 3;
        return;
    }
    /* The handler is registered for two commands, so what is not a read is taken as a write. */
    if (msg->len != 4)
    {
        rdata[0] = 0xc7;
        *rdata_len = 1;
        return;
    }
    unsigned int addr = msg->data[0] | (msg->data[1] << 8);
    uint16_t val = msg->data[2] | (msg->data[3] << 8);
    m->regs[addr] = val;
    /* The target may lie past the array: address 0xfff0 with offset 0x20 gives 0x10010, and then
       only the first store is made. */
    if (is_follow(addr) && addr + g_follow_off < REG_COUNT)
        m->regs[addr + g_follow_off] = val;
    rdata[0] = 0;
    *rdata_len = 1;
}

static int console_uints(char** toks, unsigned int* vals, int count, emu_out_t* out)
{
    const char* err = NULL;
    for (int i = 0; i < count; i++)
    {
        if (get_uint(toks, &vals[i], &err))
        {
            out->eprintf(out, "**%s\n", err ? err : "bad number");
            return -1;
        }
    }
    return 0;
}

static int con_reg_set(emu_out_t* out, emu_data_t* emu, lmc_data_t* mc, char** toks)
{
    (void)emu;
    unsigned int v[2];
    struct mc_regs* m = regs_of(g_sys->mc_get_ipmb(mc));
    if (!m || console_uints(toks, v, 2, out))
        return -1;
    /* Console numbers can be wider than a register, so both are cut to 16 bits: address 0x10005
       means register 5. */
    m->regs[v[0] & 0xffff] = v[1] & 0xffff;
    return 0;
}

static int con_reg_get(emu_out_t* out, emu_data_t* emu, lmc_data_t* mc, char** toks)
{
    (void)emu;
    unsigned int v[1];
    struct mc_regs* m = regs_of(g_sys->mc_get_ipmb(mc));
    if (!m || console_uints(toks, v, 1, out))
        return -1;
    out->eprintf(out, "%u\n", m->regs[v[0] & 0xffff]);
    return 0;
}

static int con_reg_cc(emu_out_t* out, emu_data_t* emu, lmc_data_t* mc, char** toks)
{
    (void)emu;
    unsigned int v[1];
    struct mc_regs* m = regs_of(g_sys->mc_get_ipmb(mc));
    if (!m || console_uints(toks, v, 1, out))
        return -1;
    m->fail_cc = v[0] & 0xff;
    return 0;
}

static void parse_options(const char* options)
{
    /* strtok_r writes into the text it splits, hence the copy. Null options count as an empty list
       and leave the defaults. */
    char* copy = strdup(options ? options : "");
    char* save = NULL;
    for (char* tok = strtok_r(copy, " ", &save); tok; tok = strtok_r(NULL, " ", &save))
    {
        if (!strncmp(tok, "netfn=", 6))
            g_netfn = strtoul(tok + 6, NULL, 0);
        else if (!strncmp(tok, "rd=", 3))
            g_rd = strtoul(tok + 3, NULL, 0);
        else if (!strncmp(tok, "wr=", 3))
            g_wr = strtoul(tok + 3, NULL, 0);
        else if (!strncmp(tok, "follow=", 7))
            sscanf(tok + 7, "%i:%i:%i:%i", (int*)&g_follow_lo, (int*)&g_follow_hi,
                   (int*)&g_follow_step, (int*)&g_follow_off);
    }
    /* is_follow() takes a remainder by the step, and 0 would be a division by zero. */
    if (g_follow_step == 0)
        g_follow_step = 1;
    free(copy);
}

int ipmi_sim_module_print_version(sys_data_t* sys, char* options)
{
    (void)sys;
    (void)options;
    printf("oem_regs 1.0\n");
    return 0;
}

int ipmi_sim_module_init(sys_data_t* sys, const char* options)
{
    /* Set before anything is registered, because the handlers need it to find a controller's
       address. The options come next, as they choose the numbers to register. */
    g_sys = sys;
    parse_options(options);
    int rv = ipmi_emu_register_cmd_handler(g_netfn, g_rd, handle_oem, NULL);
    /* Each further registration is tried only while rv is 0, so the first error is the one logged
       and returned. */
    if (!rv)
        rv = ipmi_emu_register_cmd_handler(g_netfn, g_wr, handle_oem, NULL);
    if (!rv)
        rv = ipmi_emu_add_cmd("oem_reg_set", MC, con_reg_set);
    if (!rv)
        rv = ipmi_emu_add_cmd("oem_reg_get", MC, con_reg_get);
    if (!rv)
        rv = ipmi_emu_add_cmd("oem_reg_cc", MC, con_reg_cc);
    if (rv)
        sys->log(sys, SETUP_ERROR, NULL, "oem_regs: registration failed: %d", rv);
    return rv;
}
