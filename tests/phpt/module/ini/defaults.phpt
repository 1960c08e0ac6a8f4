--TEST--
All 40 INI settings with their defaults and scopes (4 SYSTEM, 6 PERDIR+SYSTEM, 7 ALL)
--FILE--
<?php
$all = ini_get_all('corvatide');
ksort($all);
foreach ($all as $key => $entry) {
    // ini_get() must see the same value as the table.
    if (ini_get($key) !== $entry['global_value']) {
        echo "ini_get($key) differs\n";
    }
    printf("%-37s %-14s %d\n", $key, var_export($entry['global_value'], true), $entry['access']);
}
echo count($all), " settings\n";
// Run-time changes: accepted for ALL, refused for the others.
var_dump(ini_set('corvatide.service_key', 'token:svc'), ini_get('corvatide.service_key'));
var_dump(ini_set('corvatide.tracing', 'never'), ini_get('corvatide.tracing'));
?>
--EXPECT--
corvatide.debug_level                 '2'            6
corvatide.ec2_metadata_timeout        '1000'         4
corvatide.enable                      '1'            6
corvatide.enable_backtrace            '1'            7
corvatide.enable_cli                  '0'            6
corvatide.enable_error_callback       '1'            7
corvatide.enable_function_args        '1'            7
corvatide.enable_laravel_tracing      '1'            6
corvatide.enable_memcached_hosts      '1'            7
corvatide.enable_profiling            '0'            6
corvatide.enable_sanitize_sql         '1'            7
corvatide.enable_wrap                 '1'            6
corvatide.enable_wrap_curl            '1'            6
corvatide.enable_wrap_error_log       '1'            6
corvatide.enable_wrap_http            '1'            6
corvatide.enable_wrap_memcached       '1'            6
corvatide.enable_wrap_mysqli          '1'            6
corvatide.enable_wrap_mysqli_oo       '1'            6
corvatide.enable_wrap_pdo             '1'            6
corvatide.enable_wrap_phpredis        '1'            6
corvatide.events_flush_batchsize      '2000'         4
corvatide.events_flush_interval       '2'            4
corvatide.hostname_alias              ''             4
corvatide.laravel_enable_backtrace    '0'            6
corvatide.log_trace_id                'disabled'     6
corvatide.max_flush_wait_time         '5000'         4
corvatide.max_ready_wait_time         '0'            4
corvatide.max_transactions            '50'           4
corvatide.profiling_interval          '20'           6
corvatide.report_suppressed_errors    '0'            7
corvatide.sample_rate                 ''             6
corvatide.service_key                 ''             7
corvatide.so_file                     'corvatide.so' 6
corvatide.tracing                     ''             6
corvatide.transaction_prepend_domain  '0'            4
corvatide.transaction_settings_file   ''             7
corvatide.trigger_tracing             ''             6
corvatide.use_custom_start_trace      '0'            6
corvatide.use_error_reporting         '0'            7
corvatide.xtrace                      ''             6
40 settings
string(0) ""
string(9) "token:svc"
bool(false)
string(0) ""
