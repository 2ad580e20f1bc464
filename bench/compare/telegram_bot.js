// A grammY bot with default settings (bot.start(): one update at a time) answering /ping with the
// two sendMessage calls teambridge makes: the copy into the log chat, then the answer. A benchmark
// counterpart driven by tb_load; settings come from the environment it sets.
'use strict';

const { Bot } = require('grammy');

const env = process.env;
const bot = new Bot(env.TG_API, { client: { apiRoot: env.TG_API_URL.replace(/\/$/, '') } });

bot.command('ping', async (ctx) => {
  // The log chat's copy is best effort, as in teambridge.
  await ctx.api.sendMessage(env.TGSPAM, `pong <i>from:</i>${ctx.from?.username ?? ''}`,
    { parse_mode: 'HTML' }).catch((e) => console.error(`log copy: ${e.message}`));
  await ctx.reply('pong');
});

bot.catch((e) => console.error(`update ${e.ctx.update.update_id}: ${e.error?.message}`));

process.once('SIGINT', () => bot.stop());
process.once('SIGTERM', () => bot.stop());

bot.start({ onStart: () => console.log('polling') });
