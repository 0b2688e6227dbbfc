<?php
// The collector of the test pages (and of the shell benchmark): POSTed result lines go to the file
// named by RESULTS; everything else is served from this folder.
if (($_SERVER['REQUEST_METHOD'] ?? '') === 'POST') {
    file_put_contents(getenv('RESULTS'), file_get_contents('php://input') . "\n", FILE_APPEND | LOCK_EX);
    header('Access-Control-Allow-Origin: *');
    echo "ok\n";
    return true;
}
return false;
