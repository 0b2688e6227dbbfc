<?php
// Sends N requests (argv[2]) to the address argv[1], `parallel` (argv[3]) at a time, each on a
// connection of its own as a terminal's would be; prints how many were answered with 200.
[$_, $url, $n, $parallel] = $argv;
$n = (int) $n;
$mh = curl_multi_init();
$started = $ok = 0;
$add = function () use ($mh, $url, &$started) {
    $h = curl_init($url);
    curl_setopt_array($h, [CURLOPT_RETURNTRANSFER => true, CURLOPT_TIMEOUT => 30, CURLOPT_FORBID_REUSE => true]);
    curl_multi_add_handle($mh, $h);
    $started++;
};
for ($i = 0; $i < min((int) $parallel, $n); $i++) {
    $add();
}
do {
    curl_multi_exec($mh, $running);
    curl_multi_select($mh, 1.0);
    while ($info = curl_multi_info_read($mh)) {
        $h = $info['handle'];
        if (curl_getinfo($h, CURLINFO_RESPONSE_CODE) === 200) {
            $ok++;
        }
        curl_multi_remove_handle($mh, $h);
        curl_close($h);
        if ($started < $n) {
            $add();
            $running = 1;
        }
    }
} while ($running > 0);
echo "$ok\n";
